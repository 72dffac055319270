// Cortex-M3 system control space at 0xE000E000: the SysTick timer, the NVIC enable
// words and the system handler control register.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "sim/bus.hpp"
#include "sim/clock.hpp"
#include "sim/flags.hpp"

namespace sim {

class Scs : public Block {
public:
    enum : std::uint32_t {
        SYST_CSR = 0x010,
        SYST_RVR = 0x014,
        SYST_CVR = 0x018,
        NVIC_ISER0 = 0x100,
        NVIC_ICER0 = 0x180,
        SHCSR = 0xD24,
    };
    // SYST_CSR bits.
    static constexpr std::uint32_t kEnable = 1u << 0;
    static constexpr std::uint32_t kTickInt = 1u << 1;
    static constexpr std::uint32_t kClkSource = 1u << 2;  // 1: core clock
    static constexpr std::uint32_t kCountFlag = 1u << 16;

    static constexpr int kSysTickException = 15;
    static constexpr int kDeviceInterrupts = 58;  // the LPC1343's IRQ 0 to 57

    using Hz = std::function<std::uint64_t()>;

    // raise pends an exception. core_hz and ref_hz give the core clock and the SysTick
    // reference clock (0: stopped); empty means the 72 MHz of model time.
    Scs(Clock& clock, Flags& flags, std::function<void(int exception)> raise, Hz core_hz = {},
        Hz ref_hz = {});
    ~Scs() override;
    Scs(const Scs&) = delete;
    Scs& operator=(const Scs&) = delete;

    std::string_view name() const override { return "scs"; }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    // Observers without the side effects of a bus read (which clears COUNTFLAG).
    std::uint32_t systick_csr() const;
    std::uint32_t systick_reload() const { return s_.rvr; }
    std::uint32_t systick_current() const;
    bool irq_enabled(int irq) const;  // device interrupt irq (exception 16 + irq)
    std::uint32_t shcsr() const { return s_.shcsr; }

    // Everything a snapshot holds. The counter held v0 at t0 and counts from there while
    // enabled, every period.
    struct State {
        std::uint32_t csr = 0;  // ENABLE, TICKINT, CLKSOURCE
        bool countflag = false;
        std::uint32_t rvr = 0;
        Cycles t0 = 0;
        std::uint32_t v0 = 0;
        Cycles period = 0;
        bool wrap_pending = false;
        Clock::EventId wrap_event = 0;
        std::array<std::uint32_t, 2> enabled{};  // NVIC enables, IRQ 0 to 63
        std::uint32_t shcsr = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    // After the clock's restore: a pending wrap gets its closure back under its old id.
    void restore(const State& s);

private:
    Cycles period() const;  // model cycles per counter clock; 0 when that clock stops
    std::uint32_t value_at(Cycles t) const;
    void rebase();
    void schedule_wrap();
    void on_wrap();

    Clock& clock_;
    Flags& flags_;
    std::function<void(int)> raise_;
    Hz core_hz_, ref_hz_;

    State s_;
};

}  // namespace sim

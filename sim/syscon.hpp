// LPC1343 system control block at 0x40048000: clock selection with update enables, the
// system PLL with its lock, power-down controls, AHB clock enables, peripheral resets and
// the clock dividers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/bus.hpp"
#include "sim/clock.hpp"
#include "sim/flags.hpp"

namespace sim {

class Syscon : public Block {
public:
    // Register offsets, as the user manual names them.
    enum : std::uint32_t {
        SYSMEMREMAP = 0x000,
        PRESETCTRL = 0x004,
        SYSPLLCTRL = 0x008,
        SYSPLLSTAT = 0x00C,
        USBPLLCTRL = 0x010,
        USBPLLSTAT = 0x014,
        SYSOSCCTRL = 0x020,
        WDTOSCCTRL = 0x024,
        IRCCTRL = 0x028,
        SYSRESSTAT = 0x030,
        SYSPLLCLKSEL = 0x040,
        SYSPLLCLKUEN = 0x044,
        USBPLLCLKSEL = 0x048,
        USBPLLCLKUEN = 0x04C,
        MAINCLKSEL = 0x070,
        MAINCLKUEN = 0x074,
        SYSAHBCLKDIV = 0x078,
        SYSAHBCLKCTRL = 0x080,
        SSPCLKDIV = 0x094,
        UARTCLKDIV = 0x098,
        TRACECLKDIV = 0x0AC,
        SYSTICKCLKDIV = 0x0B0,
        USBCLKSEL = 0x0C0,
        USBCLKUEN = 0x0C4,
        USBCLKDIV = 0x0C8,
        WDTCLKSEL = 0x0D0,
        WDTCLKUEN = 0x0D4,
        WDTCLKDIV = 0x0D8,
        CLKOUTCLKSEL = 0x0E0,
        CLKOUTUEN = 0x0E4,
        CLKOUTDIV = 0x0E8,
        BODCTRL = 0x150,
        SYSTCKCAL = 0x158,
        PDSLEEPCFG = 0x230,
        PDAWAKECFG = 0x234,
        PDRUNCFG = 0x238,
        DEVICE_ID = 0x3F4,
    };

    static constexpr std::uint64_t kIrcHz = 12'000'000;
    static constexpr std::uint64_t kCrystalHz = 12'000'000;  // the board's crystal
    static constexpr std::uint64_t kMaxSystemHz = 72'000'000;
    // Time from power-up (or from a new setting or input) to LOCK.
    static constexpr Cycles kPllLockCycles = 100 * kCyclesPerUs;

    explicit Syscon(Clock& clock, Flags& flags);
    ~Syscon() override;
    Syscon(const Syscon&) = delete;
    Syscon& operator=(const Syscon&) = delete;

    std::string_view name() const override { return "syscon"; }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    bool clocked(unsigned ahb_bit) const {  // SYSAHBCLKCTRL bit is 1
        return ahb_bit < 32 && (cell(SYSAHBCLKCTRL) >> ahb_bit) & 1u;
    }
    // SYSAHBCLKCTRL itself, for the bus's clock gates.
    const std::uint32_t& ahb_clock_control() const { return s_.values[SYSAHBCLKCTRL / 4]; }
    bool in_reset(unsigned preset_bit) const;  // PRESETCTRL bit is 0
    std::uint32_t ssp_clk_div() const;         // SSPCLKDIV
    std::uint32_t systick_clk_div() const;     // SYSTICKCLKDIV
    std::uint32_t ahb_clk_div() const;         // SYSAHBCLKDIV

    std::uint64_t main_clock_hz() const;     // what the selected main clock really runs at
    std::uint64_t system_clock_hz() const;   // main clock / SYSAHBCLKDIV, 0 when stopped
    std::uint64_t systick_clock_hz() const;  // main clock / SYSTICKCLKDIV, 0 when stopped
    bool pll_locked() const;
    // Why the system clock does not run, in the registers' words ("" while it runs):
    // "MAINCLKSEL 3 (the system PLL's output) while the PLL has not locked".
    std::string why_stopped() const;

    // Called when a PRESETCTRL bit goes from 1 to 0.
    void on_reset(std::function<void(unsigned preset_bit)> fn);

    // The value a register holds now, without the side effects of a bus read.
    std::uint32_t peek(std::uint32_t offset) const;

    static constexpr std::uint32_t kWords = (DEVICE_ID / 4) + 1;  // words up to the last register
    // Register values by word offset, reserved words unused: every clock-gated bus access
    // asks for SYSAHBCLKCTRL.
    using Values = std::array<std::uint32_t, kWords>;
    static const Values& reset_values();

    // What the PLL runs on; a change of any of it starts a new lock time.
    struct PllKey {
        bool powered = false;
        std::uint64_t in_hz = 0;
        std::uint32_t ctrl = 0;
        bool operator==(const PllKey&) const = default;
    };
    // Everything a snapshot holds; the reset listeners are the board's wiring.
    struct State {
        Values values = reset_values();
        // The sources in use: a selection reaches these only on an update-enable edge.
        std::uint32_t pll_source = 0;
        std::uint32_t main_source = 0;
        PllKey pll_key;
        bool pll_locking = false;  // powered, with an input and a setting it can lock to
        Cycles pll_lock_at = 0;
        std::optional<Clock::EventId> lock_event;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    // After the clock's restore: a pending lock gets its closure back under its old id.
    void restore(const State& s);

private:
    struct Reg {
        std::uint32_t offset;
        std::uint32_t reset;
        std::uint32_t writable;  // bits a write changes; the rest read as the reset value
        bool read_only;
    };
    static const Reg kRegs[];
    static const Reg* find(std::uint32_t offset);

    std::uint32_t& cell(std::uint32_t offset) { return s_.values[offset / 4]; }
    std::uint32_t cell(std::uint32_t offset) const { return s_.values[offset / 4]; }

    bool irc_running() const;
    bool sysosc_running() const;
    std::uint64_t wdtosc_hz() const;
    std::uint64_t pll_in_hz() const;
    std::uint64_t pll_out_hz() const;
    bool pll_can_lock() const;
    void update_pll();
    void flag_pll_setting();
    void lock_reached();
    void check_clocks(std::uint64_t main_before, std::uint64_t sys_before);

    Clock& clock_;
    Flags& flags_;
    State s_;
    std::vector<std::function<void(unsigned)>> reset_listeners_;
};

}  // namespace sim

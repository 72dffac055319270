// Cortex-M3 system control space at 0xE000E000: the SysTick timer, the NVIC, the System
// Control Block with its fault status and debug registers, and beside it the debug
// units of the private peripheral bus (ITM, DWT, FPB) and the ROM table that lists them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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
        NVIC_ISPR0 = 0x200,
        NVIC_ICPR0 = 0x280,
        NVIC_IABR0 = 0x300,
        NVIC_IPR0 = 0x400,
        ICTR = 0x004,
        ACTLR = 0x008,
        CPUID = 0xD00,
        ICSR = 0xD04,
        VTOR = 0xD08,
        AIRCR = 0xD0C,
        SCR = 0xD10,
        CCR = 0xD14,
        SHPR1 = 0xD18,
        SHPR2 = 0xD1C,
        SHPR3 = 0xD20,
        SHCSR = 0xD24,
        CFSR = 0xD28,
        HFSR = 0xD2C,
        DFSR = 0xD30,
        MMFAR = 0xD34,
        BFAR = 0xD38,
        AFSR = 0xD3C,
        ID_PFR0 = 0xD40,  // to ID_ISAR4 at 0xD70: the core's fixed feature words
        CPACR = 0xD88,
        DHCSR = 0xDF0,
        DCRSR = 0xDF4,
        DCRDR = 0xDF8,
        DEMCR = 0xDFC,
        STIR = 0xF00,
        PID4 = 0xFD0,  // to CID3 at 0xFFC: the CoreSight identification words
    };
    // The LPC1343's core: ARM Cortex-M3 r2p0.
    static constexpr std::uint32_t kCpuid = 0x412FC230;
    // CFSR bits the board's faults set, and HFSR's.
    static constexpr std::uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kBfarValid = 1u << 15,
                                   kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18;
    static constexpr std::uint32_t kHfsrForced = 1u << 30;
    static constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyStat = 0xFA05;
    static constexpr std::uint32_t kSysResetReq = 1u << 2;
    static constexpr std::uint32_t kTrcEna = 1u << 24;  // DEMCR: DWT and ITM on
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
    // A probe's read of SYST_CSR leaves COUNTFLAG set: only the core's read clears it.
    std::uint32_t debug_read(std::uint32_t offset) override {
        return offset == SYST_CSR ? systick_csr() : read(offset);
    }

    // Observers without the side effects of a bus read (which clears COUNTFLAG).
    std::uint32_t systick_csr() const;
    std::uint32_t systick_reload() const { return s_.rvr; }
    std::uint32_t systick_current() const;
    bool irq_enabled(int irq) const;  // device interrupt irq (exception 16 + irq)
    std::uint32_t shcsr() const { return s_.shcsr; }

    // The exception state is the core's: the virtual board's machine answers for it
    // while it runs the board. Without it nothing is active or pending.
    struct Core {
        std::function<int()> active;             // IPSR: 0 in thread mode
        std::function<std::uint64_t()> pending;  // one bit an exception number
        std::function<void(int exception)> unpend;
    };
    Core core;
    // A debugger is attached (DHCSR's C_DEBUGEN) and has the core halted. Not part of the
    // state: a snapshot is the board's, the debugger stays as it is.
    void set_debugger(bool attached, bool halted);
    // A fault the core takes as a HardFault: its CFSR bits, and the faulting address for
    // BFAR when precise, as the chip records them before the handler runs.
    void record_fault(std::uint32_t cfsr, std::optional<std::uint32_t> bfar = std::nullopt);
    // AIRCR took SYSRESETREQ with its key: the chip resets. Cleared by the board's reset.
    bool reset_requested() const { return s_.reset_request; }
    // DWT's cycle counter, counting the core clock while DEMCR.TRCENA and CYCCNTENA are set.
    std::uint32_t cyccnt() const;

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
        std::array<std::uint8_t, 64> irq_priority{};                       // NVIC_IPR, IRQ 0 to 63
        std::uint32_t vtor = 0, aircr_prigroup = 0, scr = 0, ccr = 0x200;  // STKALIGN set on r2p0
        std::array<std::uint32_t, 3> shpr{};
        std::uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, actlr = 0;
        bool reset_request = false;
        std::uint32_t dcrsr = 0, dcrdr = 0, demcr = 0;
        // DWT: the cycle counter held cyc0 at cyc_t0 (model time) and counts from there
        // while enabled.
        std::uint32_t dwt_ctrl = 0x40000000;  // NUMCOMP 4
        std::uint32_t cyc0 = 0;
        Cycles cyc_t0 = 0;
        std::array<std::uint32_t, 12> dwt_comp{};     // COMP, MASK, FUNCTION of each of 4
        std::uint32_t fp_ctrl = 0x260, fp_remap = 0;  // 6 code and 2 literal comparators
        std::array<std::uint32_t, 8> fp_comp{};
        std::uint32_t itm_ter = 0, itm_tpr = 0, itm_tcr = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    // After the clock's restore: a pending wrap gets its closure back under its old id.
    void restore(const State& s);

    // ITM at 0x000, DWT at 0x1000, FPB at 0x2000 of the private peripheral bus (from
    // 0xE0000000), and the ROM table at 0xE00FF000: views on this block's state.
    std::uint32_t ppb_read(std::uint32_t offset);
    void ppb_write(std::uint32_t offset, std::uint32_t value);
    static std::uint32_t rom_table(std::uint32_t offset);

private:
    std::uint32_t scb_read(std::uint32_t offset);
    bool scb_write(std::uint32_t offset, std::uint32_t value);
    bool counting_cycles() const;
    void rebase_cycles();
    Cycles period() const;  // model cycles per counter clock; 0 when that clock stops
    std::uint32_t value_at(Cycles t) const;
    void rebase();
    void schedule_wrap();
    void on_wrap();

    Clock& clock_;
    Flags& flags_;
    std::function<void(int)> raise_;
    Hz core_hz_, ref_hz_;
    bool debugger_ = false, halted_ = false;  // the debugger's, not the chip's state

    State s_;
};

// The private peripheral bus's debug units below the SCS, 0xE0000000 to 0xE0002FFF.
class DebugUnits : public Block {
public:
    explicit DebugUnits(Scs& scs) : scs_(scs) {}
    std::string_view name() const override { return "debug units"; }
    std::uint32_t read(std::uint32_t offset) override { return scs_.ppb_read(offset); }
    void write(std::uint32_t offset, std::uint32_t value) override {
        scs_.ppb_write(offset, value);
    }

private:
    Scs& scs_;
};

// The core's ROM table at 0xE00FF000: where a probe finds the units above.
class RomTable : public Block {
public:
    std::string_view name() const override { return "rom table"; }
    std::uint32_t read(std::uint32_t offset) override { return Scs::rom_table(offset); }
    void write(std::uint32_t, std::uint32_t) override {}  // read-only, writes ignored
};

}  // namespace sim

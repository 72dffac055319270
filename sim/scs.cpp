#include "sim/scs.hpp"

#include <bit>
#include <cstdio>
#include <iterator>
#include <string>

#include "sim/hex.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kCounterMask = 0x00FFFFFF;  // RVR and CVR are 24 bits
// NVIC words 0 to 15 cover 512 interrupts; those past the chip's are read as zero and
// ignore writes.
constexpr std::uint32_t kNvicWords = 16;
// SHCSR: the active, pended and enable bits of the configurable exceptions.
constexpr std::uint32_t kShcsrMask = 0x0007FD8B;

std::uint32_t implemented(std::size_t word) {
    const int first = static_cast<int>(word) * 32;
    const int n = Scs::kDeviceInterrupts - first;
    if (n <= 0) return 0;
    if (n >= 32) return 0xFFFFFFFF;
    return (1u << n) - 1;
}

// The Cortex-M3 r2p0 feature words, ID_PFR0 to ID_ISAR4.
constexpr std::uint32_t kFeatures[] = {0x00000030, 0x00000200, 0x00100000, 0x00000000, 0x00100030,
                                       0x00000000, 0x01000000, 0x00000000, 0x01141110, 0x02111000,
                                       0x21112231, 0x01111110, 0x01310102};

// CoreSight identification, PID4 to PID7, PID0 to PID3, CID0 to CID3, at 0xFD0 up.
using Ids = std::array<std::uint8_t, 12>;
constexpr Ids kScsIds = {0x04, 0, 0, 0, 0x00, 0xB0, 0x0B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr Ids kItmIds = {0x04, 0, 0, 0, 0x01, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr Ids kDwtIds = {0x04, 0, 0, 0, 0x02, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr Ids kFpbIds = {0x04, 0, 0, 0, 0x03, 0xB0, 0x2B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
// The ROM table's part number is the chip vendor's: only its class is shown.
constexpr Ids kRomIds = {0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x10, 0x05, 0xB1};

std::optional<std::uint32_t> id_word(const Ids& ids, std::uint32_t offset) {
    if (offset < 0xFD0 || offset > 0xFFC) return std::nullopt;
    return ids[(offset - 0xFD0) / 4];
}

// DHCSR: the debug key in writes, and the status bits.
constexpr std::uint32_t kDbgKey = 0xA05F;
constexpr std::uint32_t kCDebugEn = 1u << 0, kCHalt = 1u << 1, kSRegRdy = 1u << 16,
                        kSHalt = 1u << 17;
constexpr std::uint32_t kCycCntEna = 1u << 0;  // DWT_CTRL
// Three priority bits an exception, in the top of each byte.
constexpr std::uint32_t kShprMask[3] = {0x00E0E0E0, 0xE0000000, 0xE0E00000};

// SHCSR's active bit of each configurable exception, by exception number.
std::uint32_t active_bit(int exception) {
    switch (exception) {
        case 4:
            return 1u << 0;  // MemManage
        case 5:
            return 1u << 1;  // BusFault
        case 6:
            return 1u << 3;  // UsageFault
        case 11:
            return 1u << 7;  // SVCall
        case 12:
            return 1u << 8;  // DebugMonitor
        case 14:
            return 1u << 10;  // PendSV
        case 15:
            return 1u << 11;  // SysTick
        default:
            return 0;
    }
}

}  // namespace

Scs::Scs(Clock& clock, Flags& flags, std::function<void(int)> raise, Hz core_hz, Hz ref_hz)
    : clock_(clock),
      flags_(flags),
      raise_(std::move(raise)),
      core_hz_(std::move(core_hz)),
      ref_hz_(std::move(ref_hz)) {}

Scs::~Scs() {
    if (s_.wrap_pending) clock_.cancel(s_.wrap_event);
}

void Scs::restore(const State& s) {
    s_ = s;
    if (s_.wrap_pending) clock_.rebind(s_.wrap_event, [this] { on_wrap(); });
}

Cycles Scs::period() const {
    const Hz& src = (s_.csr & kClkSource) ? core_hz_ : ref_hz_;
    const std::uint64_t hz = src ? src() : kCoreHz;
    if (hz == 0) return 0;
    const Cycles p = (kCoreHz + hz / 2) / hz;
    return p == 0 ? 1 : p;
}

// The counter reloads RVR on the clock after it reaches 0 and counts down from there: a
// wrap every RVR + 1 clocks. RVR 0 stops it at 0 for good.
std::uint32_t Scs::value_at(Cycles t) const {
    if (!(s_.csr & kEnable) || s_.period == 0) return s_.v0;
    const Cycles k = (t - s_.t0) / s_.period;
    if (k <= s_.v0) return s_.v0 - static_cast<std::uint32_t>(k);
    if (s_.rvr == 0) return 0;
    const Cycles r = (k - s_.v0) % (Cycles{s_.rvr} + 1);
    return r == 0 ? 0 : s_.rvr + 1 - static_cast<std::uint32_t>(r);
}

// Restates the counter as (time of its last clock, value then), keeping the phase.
void Scs::rebase() {
    const Cycles now = clock_.now();
    const bool counting = (s_.csr & kEnable) && s_.period != 0;
    s_.v0 = value_at(now);
    if (counting) {
        s_.t0 += (now - s_.t0) / s_.period * s_.period;
    } else {
        s_.t0 = now;
    }
}

void Scs::schedule_wrap() {
    if (s_.wrap_pending) clock_.cancel(s_.wrap_event);
    s_.wrap_pending = false;
    if (!(s_.csr & kEnable) || s_.period == 0) return;
    Cycles ticks;
    if (s_.v0 > 0) {
        ticks = s_.v0;
    } else if (s_.rvr > 0) {
        ticks = Cycles{s_.rvr} + 1;
    } else {
        return;
    }
    s_.wrap_event = clock_.schedule_at(s_.t0 + ticks * s_.period, [this] { on_wrap(); });
    s_.wrap_pending = true;
}

// Counting from 1 to 0 sets COUNTFLAG and, with TICKINT, pends the SysTick exception.
void Scs::on_wrap() {
    s_.wrap_pending = false;
    s_.countflag = true;
    s_.t0 = clock_.now();
    s_.v0 = 0;
    s_.period = period();
    schedule_wrap();
    if ((s_.csr & kTickInt) && raise_) raise_(kSysTickException);
}

std::uint32_t Scs::systick_csr() const { return s_.csr | (s_.countflag ? kCountFlag : 0); }

std::uint32_t Scs::systick_current() const { return value_at(clock_.now()); }

bool Scs::irq_enabled(int irq) const {
    if (irq < 0 || irq >= kDeviceInterrupts) return false;
    return (s_.enabled[static_cast<std::size_t>(irq / 32)] >> (irq % 32)) & 1u;
}

void Scs::set_debugger(bool attached, bool halted) {
    debugger_ = attached;
    halted_ = attached && halted;
}

void Scs::record_fault(std::uint32_t cfsr, std::optional<std::uint32_t> bfar) {
    s_.cfsr |= cfsr;
    if (bfar) {
        s_.bfar = *bfar;
        s_.cfsr |= kBfarValid;
    }
    // The configurable faults are not enabled in SHCSR: each escalates to a HardFault.
    if ((s_.shcsr & (7u << 16)) == 0) s_.hfsr |= kHfsrForced;
}

bool Scs::counting_cycles() const { return (s_.demcr & kTrcEna) && (s_.dwt_ctrl & kCycCntEna); }

std::uint32_t Scs::cyccnt() const {
    if (!counting_cycles()) return s_.cyc0;
    const std::uint64_t hz = core_hz_ ? core_hz_() : kCoreHz;
    const auto core_cycles = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(clock_.now() - s_.cyc_t0) * hz) / kCoreHz);
    return s_.cyc0 + static_cast<std::uint32_t>(core_cycles);
}

// Restates the counter as (now, its value now): before a change of what it counts.
void Scs::rebase_cycles() {
    s_.cyc0 = cyccnt();
    s_.cyc_t0 = clock_.now();
}

std::uint32_t Scs::scb_read(std::uint32_t offset) {
    const int active = core.active ? core.active() : 0;
    const std::uint64_t pending = core.pending ? core.pending() : 0;
    if (offset >= NVIC_ISPR0 && offset < NVIC_ISPR0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ISPR0) / 4;
        return w < 2 ? std::uint32_t(pending >> 16 >> (32 * w)) & implemented(w) : 0;
    }
    if (offset >= NVIC_ICPR0 && offset < NVIC_ICPR0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ICPR0) / 4;
        return w < 2 ? std::uint32_t(pending >> 16 >> (32 * w)) & implemented(w) : 0;
    }
    if (offset >= NVIC_IABR0 && offset < NVIC_IABR0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_IABR0) / 4;
        const int irq = active - 16 - 32 * static_cast<int>(w);
        return irq >= 0 && irq < 32 ? 1u << irq : 0;
    }
    if (offset >= NVIC_IPR0 && offset < NVIC_IPR0 + 0x40) {
        std::uint32_t v = 0;
        for (std::uint32_t i = 0; i < 4; ++i)
            v |= std::uint32_t(s_.irq_priority[offset - NVIC_IPR0 + i]) << (8 * i);
        return v;
    }
    if (offset >= ID_PFR0 && offset < ID_PFR0 + 4 * std::size(kFeatures)) {
        return kFeatures[(offset - ID_PFR0) / 4];
    }
    if (auto id = id_word(kScsIds, offset)) return *id;
    switch (offset) {
        case ICTR:
            return 1;  // 64 interrupt lines: up to 2 words of each NVIC array
        case ACTLR:
            return s_.actlr;
        case CPUID:
            return kCpuid;
        case ICSR: {
            // VECTACTIVE, RETTOBASE (one exception active at most here), VECTPENDING (the
            // lowest number pending wins at equal priority), ISRPENDING and the set bits.
            std::uint32_t v = std::uint32_t(active) & 0x1FF;
            if (active != 0) v |= 1u << 11;
            if (pending != 0) v |= std::uint32_t(std::countr_zero(pending) & 0x3F) << 12;
            if (pending >> 16) v |= 1u << 22;
            if (pending & (1ull << 15)) v |= 1u << 26;
            if (pending & (1ull << 14)) v |= 1u << 28;
            if (pending & (1ull << 2)) v |= 1u << 31;
            return v;
        }
        case VTOR:
            return s_.vtor;
        case AIRCR:
            return kVectKeyStat << 16 | s_.aircr_prigroup << 8;
        case SCR:
            return s_.scr;
        case CCR:
            return s_.ccr;
        case SHPR1:
        case SHPR2:
        case SHPR3:
            return s_.shpr[(offset - SHPR1) / 4];
        case SHCSR:
            return s_.shcsr | active_bit(active) |
                   ((pending & (1ull << 11)) ? 1u << 15 : 0);  // SVCALLPENDED
        case CFSR:
            return s_.cfsr;
        case HFSR:
            return s_.hfsr;
        case DFSR:
            return s_.dfsr;
        case MMFAR:
            return s_.mmfar;
        case BFAR:
            return s_.bfar;
        case AFSR:
        case CPACR:  // no coprocessors on the Cortex-M3
            return 0;
        case DHCSR:
            return (debugger_ ? kCDebugEn : 0) | (halted_ ? kCHalt | kSHalt : 0) | kSRegRdy;
        case DCRSR:
            return 0;  // write-only
        case DCRDR:
            return s_.dcrdr;
        case DEMCR:
            return s_.demcr;
        default:
            flags_.raise("scs-unmodelled", "read at offset " + hex(offset, 3));
            return 0;
    }
}

// False for an offset with no register here.
bool Scs::scb_write(std::uint32_t offset, std::uint32_t value) {
    if (offset >= NVIC_ISPR0 && offset < NVIC_ISPR0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ISPR0) / 4;
        if (w >= 2) return true;
        for (int b = 0; b < 32; ++b) {
            if (((value & implemented(w)) >> b) & 1u) raise_(16 + 32 * static_cast<int>(w) + b);
        }
        return true;
    }
    if (offset >= NVIC_ICPR0 && offset < NVIC_ICPR0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ICPR0) / 4;
        if (w >= 2 || !core.unpend) return true;
        for (int b = 0; b < 32; ++b) {
            if ((value >> b) & 1u) core.unpend(16 + 32 * static_cast<int>(w) + b);
        }
        return true;
    }
    if (offset >= NVIC_IABR0 && offset < NVIC_IABR0 + 4 * kNvicWords) return true;  // read-only
    if (offset >= NVIC_IPR0 && offset < NVIC_IPR0 + 0x40) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::size_t irq = offset - NVIC_IPR0 + i;
            s_.irq_priority[irq] =
                irq < kDeviceInterrupts ? std::uint8_t((value >> (8 * i)) & 0xE0) : 0;
        }
        return true;
    }
    if (offset >= ID_PFR0 && offset < ID_PFR0 + 4 * std::size(kFeatures)) return true;
    if (id_word(kScsIds, offset)) return true;
    switch (offset) {
        case ICTR:
        case CPUID:
        case AFSR:
        case CPACR:
            return true;  // read-only or read as zero
        case ACTLR:
            s_.actlr = value & 0x7;  // DISMCYCINT, DISDEFWBUF, DISFOLD
            return true;
        case ICSR:
            if ((value >> 31) & 1u) raise_(2);
            if ((value >> 28) & 1u) raise_(14);
            if (((value >> 27) & 1u) && core.unpend) core.unpend(14);
            if ((value >> 26) & 1u) raise_(kSysTickException);
            if (((value >> 25) & 1u) && core.unpend) core.unpend(kSysTickException);
            return true;
        case VTOR:
            s_.vtor = value & 0x3FFFFF80;
            return true;
        case AIRCR:
            // Ignored without the key, as the core ignores it.
            if ((value >> 16) != kVectKey) return true;
            s_.aircr_prigroup = (value >> 8) & 7u;
            if (value & (kSysResetReq | 1u)) s_.reset_request = true;  // VECTRESET as well
            return true;
        case SCR:
            s_.scr = value & 0x16;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
            return true;
        case CCR:
            s_.ccr = value & 0x31B;
            return true;
        case SHPR1:
        case SHPR2:
        case SHPR3:
            s_.shpr[(offset - SHPR1) / 4] = value & kShprMask[(offset - SHPR1) / 4];
            return true;
        case CFSR:  // the status bits clear where a one is written
            s_.cfsr &= ~value;
            return true;
        case HFSR:
            s_.hfsr &= ~value;
            return true;
        case DFSR:
            s_.dfsr &= ~value;
            return true;
        case MMFAR:
            s_.mmfar = value;
            return true;
        case BFAR:
            s_.bfar = value;
            return true;
        case DHCSR:
            // Without DBGKEY in the top half a write does nothing; the debug control
            // itself is the virtual board's debugger, not these bits.
            return true;
        case DCRSR:
            s_.dcrsr = value & 0x1001F;
            return true;
        case DCRDR:
            s_.dcrdr = value;
            return true;
        case DEMCR:
            rebase_cycles();
            s_.demcr = value & 0x010F07F1;
            return true;
        default:
            return false;
    }
}

std::uint32_t Scs::ppb_read(std::uint32_t offset) {
    const std::uint32_t unit = offset & ~0xFFFu, off = offset & 0xFFFu;
    if (unit == 0x0000) {  // ITM
        if (auto id = id_word(kItmIds, off)) return *id;
        if (off < 0x80) return (s_.demcr & kTrcEna) ? 1 : 0;  // a stimulus port: FIFO ready
        if (off == 0xE00) return s_.itm_ter;
        if (off == 0xE40) return s_.itm_tpr;
        if (off == 0xE80) return s_.itm_tcr;
        return 0;
    }
    if (unit == 0x1000) {  // DWT
        if (auto id = id_word(kDwtIds, off)) return *id;
        if (off == 0x000) return s_.dwt_ctrl;
        if (off == 0x004) return cyccnt();
        if (off >= 0x020 && off < 0x060 && (off & 0xF) != 0xC) {
            return s_.dwt_comp[(off - 0x20) / 16 * 3 + (off & 0xF) / 4];
        }
        return 0;  // the profiling counters and PCSR, not counted here
    }
    if (unit == 0x2000) {  // FPB
        if (auto id = id_word(kFpbIds, off)) return *id;
        if (off == 0x000) return s_.fp_ctrl;
        if (off == 0x004) return s_.fp_remap;
        if (off >= 0x008 && off < 0x028) return s_.fp_comp[(off - 0x8) / 4];
        return 0;
    }
    return 0;
}

void Scs::ppb_write(std::uint32_t offset, std::uint32_t value) {
    const std::uint32_t unit = offset & ~0xFFFu, off = offset & 0xFFFu;
    if (unit == 0x0000) {
        if (off == 0xE00) s_.itm_ter = value;
        if (off == 0xE40) s_.itm_tpr = value & 0xF;
        if (off == 0xE80) s_.itm_tcr = value & 0x00FF3F1F;
        return;  // a stimulus port write goes to a trace port this board has not
    }
    if (unit == 0x1000) {
        if (off == 0x000) {
            rebase_cycles();
            s_.dwt_ctrl = (s_.dwt_ctrl & 0xF0000000) | (value & 0x0FFFFFFF);
        } else if (off == 0x004) {
            s_.cyc0 = value;
            s_.cyc_t0 = clock_.now();
        } else if (off >= 0x020 && off < 0x060 && (off & 0xF) != 0xC) {
            s_.dwt_comp[(off - 0x20) / 16 * 3 + (off & 0xF) / 4] = value;
        }
        return;
    }
    if (unit == 0x2000) {
        if (off == 0x000 && (value & 2u)) s_.fp_ctrl = (s_.fp_ctrl & ~1u) | (value & 1u);  // KEY
        if (off == 0x004) s_.fp_remap = value & 0x1FFFFFE0;
        if (off >= 0x008 && off < 0x028) s_.fp_comp[(off - 0x8) / 4] = value & 0xDFFFFFFD;
    }
}

std::uint32_t Scs::rom_table(std::uint32_t offset) {
    // Offsets to SCS, DWT, FPB, ITM, then TPIU and ETM marked absent, then the end.
    constexpr std::uint32_t kEntries[] = {0xFFF0F003, 0xFFF02003, 0xFFF03003, 0xFFF01003,
                                          0xFFF41002, 0xFFF42002, 0};
    if (offset < sizeof kEntries) return kEntries[offset / 4];
    if (offset == 0xFCC) return 1;  // MEMTYPE: the system memory is on this bus
    return id_word(kRomIds, offset).value_or(0);
}

std::uint32_t Scs::read(std::uint32_t offset) {
    if (offset >= NVIC_ISER0 && offset < NVIC_ISER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ISER0) / 4;
        return w < s_.enabled.size() ? s_.enabled[w] : 0;
    }
    if (offset >= NVIC_ICER0 && offset < NVIC_ICER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ICER0) / 4;
        return w < s_.enabled.size() ? s_.enabled[w] : 0;
    }
    switch (offset) {
        case SYST_CSR: {
            const std::uint32_t v = systick_csr();
            s_.countflag = false;  // cleared by the read
            return v;
        }
        case SYST_RVR:
            return s_.rvr;
        case SYST_CVR:
            return systick_current();
        default:
            return scb_read(offset);
    }
}

void Scs::write(std::uint32_t offset, std::uint32_t value) {
    if (offset >= NVIC_ISER0 && offset < NVIC_ISER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ISER0) / 4;
        if (w < s_.enabled.size()) s_.enabled[w] |= value & implemented(w);  // zeros: no effect
        return;
    }
    if (offset >= NVIC_ICER0 && offset < NVIC_ICER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ICER0) / 4;
        if (w < s_.enabled.size()) s_.enabled[w] &= ~value;
        return;
    }
    switch (offset) {
        case SYST_CSR:
            rebase();
            s_.csr = value & (kEnable | kTickInt | kClkSource);
            s_.period = period();
            schedule_wrap();
            break;
        case SYST_RVR:
            // Takes effect at the next reload; the count in progress goes on.
            rebase();
            s_.rvr = value & kCounterMask;
            schedule_wrap();
            break;
        case SYST_CVR:
            // Any value clears the counter and COUNTFLAG; the next clock reloads RVR.
            rebase();
            s_.v0 = 0;
            s_.t0 = clock_.now();
            s_.countflag = false;
            schedule_wrap();
            break;
        case SHCSR:
            s_.shcsr = value & kShcsrMask;
            break;
        default:
            if (!scb_write(offset, value)) {
                flags_.raise("scs-unmodelled", "write at offset " + hex(offset, 3));
            }
            break;
    }
}

}  // namespace sim

#include "sim/scs.hpp"

#include <cstdio>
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
        case SHCSR:
            return s_.shcsr;
        default:
            flags_.raise("scs-unmodelled", "read at offset " + hex(offset, 3));
            return 0;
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
            flags_.raise("scs-unmodelled", "write at offset " + hex(offset, 3));
            break;
    }
}

}  // namespace sim

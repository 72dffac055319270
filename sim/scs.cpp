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
    if (wrap_pending_) clock_.cancel(wrap_event_);
}

Cycles Scs::period() const {
    const Hz& src = (csr_ & kClkSource) ? core_hz_ : ref_hz_;
    const std::uint64_t hz = src ? src() : kCoreHz;
    if (hz == 0) return 0;
    const Cycles p = (kCoreHz + hz / 2) / hz;
    return p == 0 ? 1 : p;
}

// The counter reloads RVR on the clock after it reaches 0 and counts down from there: a
// wrap every RVR + 1 clocks. RVR 0 stops it at 0 for good.
std::uint32_t Scs::value_at(Cycles t) const {
    if (!(csr_ & kEnable) || period_ == 0) return v0_;
    const Cycles k = (t - t0_) / period_;
    if (k <= v0_) return v0_ - static_cast<std::uint32_t>(k);
    if (rvr_ == 0) return 0;
    const Cycles r = (k - v0_) % (Cycles{rvr_} + 1);
    return r == 0 ? 0 : rvr_ + 1 - static_cast<std::uint32_t>(r);
}

// Restates the counter as (time of its last clock, value then), keeping the phase.
void Scs::rebase() {
    const Cycles now = clock_.now();
    const bool counting = (csr_ & kEnable) && period_ != 0;
    v0_ = value_at(now);
    if (counting) {
        t0_ += (now - t0_) / period_ * period_;
    } else {
        t0_ = now;
    }
}

void Scs::schedule_wrap() {
    if (wrap_pending_) clock_.cancel(wrap_event_);
    wrap_pending_ = false;
    if (!(csr_ & kEnable) || period_ == 0) return;
    Cycles ticks;
    if (v0_ > 0) {
        ticks = v0_;
    } else if (rvr_ > 0) {
        ticks = Cycles{rvr_} + 1;
    } else {
        return;
    }
    wrap_event_ = clock_.schedule_at(t0_ + ticks * period_, [this] { on_wrap(); });
    wrap_pending_ = true;
}

// Counting from 1 to 0 sets COUNTFLAG and, with TICKINT, pends the SysTick exception.
void Scs::on_wrap() {
    wrap_pending_ = false;
    countflag_ = true;
    t0_ = clock_.now();
    v0_ = 0;
    period_ = period();
    schedule_wrap();
    if ((csr_ & kTickInt) && raise_) raise_(kSysTickException);
}

std::uint32_t Scs::systick_csr() const { return csr_ | (countflag_ ? kCountFlag : 0); }

std::uint32_t Scs::systick_current() const { return value_at(clock_.now()); }

bool Scs::irq_enabled(int irq) const {
    if (irq < 0 || irq >= kDeviceInterrupts) return false;
    return (enabled_[static_cast<std::size_t>(irq / 32)] >> (irq % 32)) & 1u;
}

std::uint32_t Scs::read(std::uint32_t offset) {
    if (offset >= NVIC_ISER0 && offset < NVIC_ISER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ISER0) / 4;
        return w < enabled_.size() ? enabled_[w] : 0;
    }
    if (offset >= NVIC_ICER0 && offset < NVIC_ICER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ICER0) / 4;
        return w < enabled_.size() ? enabled_[w] : 0;
    }
    switch (offset) {
        case SYST_CSR: {
            const std::uint32_t v = systick_csr();
            countflag_ = false;  // cleared by the read
            return v;
        }
        case SYST_RVR:
            return rvr_;
        case SYST_CVR:
            return systick_current();
        case SHCSR:
            return shcsr_;
        default:
            flags_.raise("scs-unmodelled", "read at offset " + hex(offset, 3));
            return 0;
    }
}

void Scs::write(std::uint32_t offset, std::uint32_t value) {
    if (offset >= NVIC_ISER0 && offset < NVIC_ISER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ISER0) / 4;
        if (w < enabled_.size()) enabled_[w] |= value & implemented(w);  // zeros: no effect
        return;
    }
    if (offset >= NVIC_ICER0 && offset < NVIC_ICER0 + 4 * kNvicWords) {
        const std::size_t w = (offset - NVIC_ICER0) / 4;
        if (w < enabled_.size()) enabled_[w] &= ~value;
        return;
    }
    switch (offset) {
        case SYST_CSR:
            rebase();
            csr_ = value & (kEnable | kTickInt | kClkSource);
            period_ = period();
            schedule_wrap();
            break;
        case SYST_RVR:
            // Takes effect at the next reload; the count in progress goes on.
            rebase();
            rvr_ = value & kCounterMask;
            schedule_wrap();
            break;
        case SYST_CVR:
            // Any value clears the counter and COUNTFLAG; the next clock reloads RVR.
            rebase();
            v0_ = 0;
            t0_ = clock_.now();
            countflag_ = false;
            schedule_wrap();
            break;
        case SHCSR:
            shcsr_ = value & kShcsrMask;
            break;
        default:
            flags_.raise("scs-unmodelled", "write at offset " + hex(offset, 3));
            break;
    }
}

}  // namespace sim

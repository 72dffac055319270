/*
 * Turns register accesses into serial frames that take model time. A write to DR queues a word;
 * try_start() moves the oldest into frame_ and schedules frame_done(), which passes the frame to
 * the slave, queues the answer for reading, tells the observers and tries the next word, so a
 * burst runs on without further accesses. One frame is in flight at a time, and frame_event_ is
 * meaningful only while in_flight_ is set.
 */
#include "sim/ssp.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

Ssp::Ssp(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) {}

// Computed from the FIFOs on each read, so there is no status to keep in step. An idle block with
// empty FIFOs gives kTfe | kTnf, 0x03.
std::uint32_t Ssp::sr() const {
    std::uint32_t v = 0;
    if (tx_.empty()) v |= kTfe;
    if (tx_.size() < kFifoDepth) v |= kTnf;
    if (!rx_.empty()) v |= kRne;
    if (rx_.size() == kFifoDepth) v |= kRff;
    if (busy()) v |= kBsy;
    return v;
}

// Only the overrun is latched. The other two follow the FIFO levels, at 4 or more received and 4
// or fewer queued, so an idle block already shows kTx.
std::uint32_t Ssp::ris() const {
    std::uint32_t v = 0;
    if (overrun_) v |= kRor;
    if (rx_.size() >= kFifoDepth / 2) v |= kRx;
    if (tx_.size() <= kFifoDepth / 2) v |= kTx;
    return v;
}

std::uint32_t Ssp::read(std::uint32_t offset) {
    // A frame that waited for a stopped SSP clock goes as soon as the clock runs.
    try_start();
    switch (offset) {
        case kCr0:
            return cr0_;
        case kCr1:
            return cr1_;
        case kDr: {
            if (rx_.empty()) return 0;
            const std::uint16_t v = rx_.front();
            rx_.pop_front();
            return v;
        }
        case kSr:
            return sr();
        case kCpsr:
            return cpsr_;
        case kImsc:
            return imsc_;
        case kRis:
            return ris();
        case kMis:
            return ris() & imsc_;
        case kIcr:
            flags_.raise("write-only-read", "ssp SSP0ICR");
            return 0;
        default:
            // Offsets are matched exactly, so an unaligned one such as 0x02 ends here too.
            throw UnmappedAccess("ssp: no register at offset " + hex(offset, 2));
    }
}

// Every register but DR (which pops) and ICR (write-only) reads without effect, unless a
// frame waits to start: the read would start it.
bool Ssp::quiet(std::uint32_t offset) const {
    // Besides DR, this rules out the offsets for which read() raises a flag or throws.
    if (offset == kDr || offset >= kIcr || (offset & 3u)) return false;
    return !start_waiting();
}

// A frame is queued, the port enabled as master and clocked: the next access starts it.
bool Ssp::start_waiting() const {
    if (in_flight_ || tx_.empty()) return false;
    if (!(cr1_ & kSse) || (cr1_ & kMs)) return false;  // disabled, or a slave waiting for a master
    // A true result also promises try_start() a nonzero clock to divide by.
    return (pclk_hz ? pclk_hz() : kCoreHz) != 0;
}

void Ssp::write(std::uint32_t offset, std::uint32_t value) {
    // Returns before try_start(), so a dropped write can't set off a queued frame either.
    if (held_in_reset && held_in_reset()) {
        flags_.raise("ssp-write-in-reset", "offset " + hex(offset, 2));
        return;
    }
    switch (offset) {
        case kCr0:
            cr0_ = value & 0xFFFF;
            break;
        case kCr1:
            if ((value & kMs) != (cr1_ & kMs) && (cr1_ & kSse)) {
                flags_.raise("ssp-ms-changed-while-enabled");
            }
            cr1_ = value & 0xF;
            break;
        case kDr:
            // A started frame has left tx_, so eight words can wait behind the one on the wire. A
            // further word is dropped.
            if (tx_.size() == kFifoDepth) {
                flags_.raise("ssp-tx-overflow");
            } else {
                tx_.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
            }
            break;
        case kCpsr:
            cpsr_ = value & 0xFE;
            break;
        case kImsc:
            imsc_ = value & 0xF;
            break;
        case kIcr:
            if (value & kRor) overrun_ = false;
            break;
        case kSr:
        case kRis:
        case kMis:
            flags_.raise("read-only-write", "ssp offset " + hex(offset, 2));
            break;
        default:
            throw UnmappedAccess("ssp: no register at offset " + hex(offset, 2));
    }
    // Any write may remove the last obstacle: setting SSE in CR1, for one, starts a word queued
    // earlier.
    try_start();
}

// CR0 and CPSR are sampled here, so changing them during a frame affects only the next one.
void Ssp::try_start() {
    if (!start_waiting()) return;
    const std::uint64_t pclk = pclk_hz ? pclk_hz() : kCoreHz;

    const unsigned dss = cr0_ & 0xF;
    if (dss < 3) flags_.raise("ssp-reserved-frame-size", "DSS " + std::to_string(dss));
    std::uint32_t cpsdvsr = cpsr_;
    if (cpsdvsr < 2) {
        flags_.raise("ssp-prescaler-below-2", "CPSDVSR " + std::to_string(cpsdvsr));
        cpsdvsr = 2;
    }
    const std::uint64_t divide = static_cast<std::uint64_t>(cpsdvsr) * (((cr0_ >> 8) & 0xFF) + 1);

    frame_ = SpiFrame{};
    frame_.bits = (dss < 3 ? 3 : dss) + 1;
    frame_.frame_format = (cr0_ >> 4) & 3;
    frame_.cpol = cr0_ & 0x40;
    frame_.cpha = cr0_ & 0x80;
    frame_.period_ns = static_cast<double>(divide) * 1e9 / static_cast<double>(pclk);
    frame_.mosi = static_cast<std::uint16_t>(tx_.front() & ((1u << frame_.bits) - 1));
    tx_.pop_front();
    frame_.time = clock_.now();
    const std::uint64_t pclk_cycles = divide * frame_.bits;
    // Converts PCLK cycles to model cycles, rounding up so that the frame never ends early. With
    // divide 2, 8 bits and a 50 MHz PCLK, 16 cycles become 23.04 and so 24.
    frame_.end = frame_.time + (pclk_cycles * kCoreHz + pclk - 1) / pclk;
    in_flight_ = true;
    frame_event_ = clock_.schedule_at(frame_.end, [this] { frame_done(); });
}

void Ssp::frame_done() {
    // Must be cleared before try_start() below, which does nothing while a frame is in flight.
    in_flight_ = false;
    const std::uint16_t mask = static_cast<std::uint16_t>((1u << frame_.bits) - 1);
    std::optional<std::uint16_t> driven;
    if (slave_) driven = slave_->on_frame(frame_);
    std::uint16_t in = driven ? *driven : mask;  // MISO pulled up when nobody drives it
    // In loopback the slave has still seen the frame, but its answer is replaced by what was sent.
    if (cr1_ & kLbm) in = frame_.mosi;
    frame_.miso = in & mask;
    if (rx_.size() == kFifoDepth) {
        overrun_ = true;
        flags_.raise("ssp-rx-overrun");
    } else {
        rx_.push_back(frame_.miso);
    }
    for (auto& fn : observers_) fn(frame_);
    // Comes after the observers because starting the next frame overwrites frame_.
    try_start();
}

void Ssp::reset() {
    // A cancelled frame reaches neither the slave nor the observers.
    if (in_flight_) clock_.cancel(frame_event_);
    in_flight_ = false;
    cr0_ = cr1_ = cpsr_ = imsc_ = 0;
    overrun_ = false;
    tx_.clear();
    rx_.clear();
}

}  // namespace sim

/*
 * Turns register accesses into timed SPI frames. A write to DR queues a value, and try_start, run
 * on reads, on accepted writes and after a finished frame, moves the oldest value into s_.frame
 * and schedules frame_done for its last bit. frame_done shows the frame to the slave, files the
 * answer in the receive FIFO, tells the observers and tries the next one. s_.in_flight keeps it to
 * one frame at a time.
 */
#include "sim/ssp.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

Ssp::Ssp(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) {}

std::uint32_t Ssp::sr() const {
    std::uint32_t v = 0;
    if (s_.tx.empty()) v |= kTfe;
    if (!s_.tx.full()) v |= kTnf;
    if (!s_.rx.empty()) v |= kRne;
    if (s_.rx.full()) v |= kRff;
    if (busy()) v |= kBsy;
    return v;
}

// Only the overrun is latched, until a write to ICR clears it. The other two follow the FIFO
// levels: with a depth of 8, kRx is set from 4 received frames up and kTx at 4 or fewer queued.
std::uint32_t Ssp::ris() const {
    std::uint32_t v = 0;
    if (s_.overrun) v |= kRor;
    if (s_.rx.size() >= kFifoDepth / 2) v |= kRx;
    if (s_.tx.size() <= kFifoDepth / 2) v |= kTx;
    return v;
}

std::uint32_t Ssp::read(std::uint32_t offset) {
    // A frame that waited for a stopped SSP clock goes as soon as the clock runs.
    try_start();
    switch (offset) {
        case kCr0:
            return s_.cr0;
        case kCr1:
            return s_.cr1;
        case kDr: {
            if (s_.rx.empty()) return 0;
            const std::uint16_t v = s_.rx.front();
            s_.rx.pop_front();
            return v;
        }
        case kSr:
            return sr();
        case kCpsr:
            return s_.cpsr;
        case kImsc:
            return s_.imsc;
        case kRis:
            return ris();
        case kMis:
            return ris() & s_.imsc;
        case kIcr:
            flags_.raise("write-only-read", "ssp SSP0ICR");
            return 0;
        default:
            throw UnmappedAccess("ssp: no register at offset " + hex(offset, 2));
    }
}

// Every register but DR (which pops) and ICR (write-only) reads without effect, unless a
// frame waits to start: the read would start it.
bool Ssp::quiet(std::uint32_t offset) const {
    if (offset == kDr || offset >= kIcr || (offset & 3u)) return false;
    return !start_waiting();
}

// A frame is queued, the port enabled as master and clocked: the next access starts it.
bool Ssp::start_waiting() const {
    if (s_.in_flight || s_.tx.empty()) return false;
    if (!(s_.cr1 & kSse) || (s_.cr1 & kMs))
        return false;  // disabled, or a slave waiting for a master
    return (pclk_hz ? pclk_hz() : kCoreHz) != 0;
}

void Ssp::write(std::uint32_t offset, std::uint32_t value) {
    if (held_in_reset && held_in_reset()) {
        flags_.raise("ssp-write-in-reset", "offset " + hex(offset, 2));
        return;
    }
    switch (offset) {
        case kCr0:
            s_.cr0 = value & 0xFFFF;
            break;
        case kCr1:
            if ((value & kMs) != (s_.cr1 & kMs) && (s_.cr1 & kSse)) {
                flags_.raise("ssp-ms-changed-while-enabled");
            }
            s_.cr1 = value & 0xF;
            break;
        case kDr:
            if (s_.tx.full()) {
                flags_.raise("ssp-tx-overflow");
            } else {
                // The value is queued even while the port is disabled; bits above the frame size
                // are cut off when its frame starts.
                s_.tx.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
            }
            break;
        case kCpsr:
            s_.cpsr = value & 0xFE;
            break;
        case kImsc:
            s_.imsc = value & 0xF;
            break;
        case kIcr:
            if (value & kRor) s_.overrun = false;
            break;
        case kSr:
        case kRis:
        case kMis:
            flags_.raise("read-only-write", "ssp offset " + hex(offset, 2));
            break;
        default:
            throw UnmappedAccess("ssp: no register at offset " + hex(offset, 2));
    }
    try_start();
}

void Ssp::try_start() {
    // Past this check a value is queued and pclk is not 0, so the divisions below are defined.
    if (!start_waiting()) return;
    const std::uint64_t pclk = pclk_hz ? pclk_hz() : kCoreHz;

    const unsigned dss = s_.cr0 & 0xF;
    if (dss < 3) flags_.raise("ssp-reserved-frame-size", "DSS " + std::to_string(dss));
    std::uint32_t cpsdvsr = s_.cpsr;
    if (cpsdvsr < 2) {
        flags_.raise("ssp-prescaler-below-2", "CPSDVSR " + std::to_string(cpsdvsr));
        cpsdvsr = 2;
    }
    // CPSDVSR 2 with SCR 0 gives 2 PCLK cycles a bit, so 16 for an 8-bit frame.
    const std::uint64_t divide = static_cast<std::uint64_t>(cpsdvsr) * (((s_.cr0 >> 8) & 0xFF) + 1);

    s_.frame = SpiFrame{};
    s_.frame.bits = (dss < 3 ? 3 : dss) + 1;
    s_.frame.frame_format = (s_.cr0 >> 4) & 3;
    s_.frame.cpol = s_.cr0 & 0x40;
    s_.frame.cpha = s_.cr0 & 0x80;
    s_.frame.period_ns = static_cast<double>(divide) * 1e9 / static_cast<double>(pclk);
    s_.frame.mosi = static_cast<std::uint16_t>(s_.tx.front() & ((1u << s_.frame.bits) - 1));
    s_.tx.pop_front();
    s_.frame.time = clock_.now();
    const std::uint64_t pclk_cycles = divide * s_.frame.bits;
    // Converts PCLK cycles to model cycles, rounding up so that the frame does not end early: 16
    // cycles at a PCLK of 36 MHz are 32 model cycles at 72 MHz.
    s_.frame.end = s_.frame.time + (pclk_cycles * kCoreHz + pclk - 1) / pclk;
    s_.in_flight = true;
    s_.frame_event = clock_.schedule_at(s_.frame.end, [this] { frame_done(); });
}

void Ssp::frame_done() {
    s_.in_flight = false;
    // The size comes from the frame and not from CR0, which may have been rewritten while the
    // frame was on the wire.
    const std::uint16_t mask = static_cast<std::uint16_t>((1u << s_.frame.bits) - 1);
    std::optional<std::uint16_t> driven;
    if (slave_) driven = slave_->on_frame(s_.frame);
    std::uint16_t in = driven ? *driven : mask;  // MISO pulled up when nobody drives it
    // Loopback replaces the slave's answer, though the slave has already been shown the frame.
    if (s_.cr1 & kLbm) in = s_.frame.mosi;
    s_.frame.miso = in & mask;
    if (s_.rx.full()) {
        // The new frame is lost and the eight older ones stay; the observers are still told of it.
        s_.overrun = true;
        flags_.raise("ssp-rx-overrun");
    } else {
        s_.rx.push_back(s_.frame.miso);
    }
    for (auto& fn : observers_) fn(s_.frame);
    try_start();
}

void Ssp::reset() {
    // Must come before the state is cleared, which wipes the event's id. Left scheduled, the event
    // would run frame_done with no frame on the wire.
    if (s_.in_flight) clock_.cancel(s_.frame_event);
    s_ = State{};
}

void Ssp::restore(const State& s) {
    s_ = s;
    if (s_.in_flight) clock_.rebind(s_.frame_event, [this] { frame_done(); });
}

}  // namespace sim

#include "sim/gpio.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

Gpio::Gpio(Flags& flags) : flags_(flags) {}

// Outputs read their latch, inputs the level at the pin.
std::uint32_t Gpio::levels(int port) const {
    const Port& p = port_(port);
    const std::uint32_t in = input_levels ? input_levels(port) : kPinMask;
    return ((p.out & p.dir) | (in & ~p.dir)) & kPinMask;
}

// Level-sensitive bits show the level that matches IEV; edge bits show the latch.
std::uint32_t Gpio::raw_status(int port) const {
    const Port& p = port_(port);
    const std::uint32_t lv = levels(port);
    const std::uint32_t level_hit = p.is & ~(lv ^ p.iev);
    return (level_hit | (p.edges & ~p.is)) & kPinMask;
}

std::uint32_t Gpio::read(std::uint32_t offset) {
    const int port = static_cast<int>(offset / kPortStride);
    const std::uint32_t off = offset % kPortStride;
    const Port& p = s_.ports[static_cast<std::size_t>(port)];
    if (off < DIR) {
        if (off > DATA_ALL) {
            flags_.raise("gpio-reserved", "read at " + hex(offset, 5));
            return 0;
        }
        // A data read returns the pin levels, masked by address bits 13:2.
        return levels(port) & (off >> 2);
    }
    switch (off) {
        case DIR:
            return p.dir;
        case IS:
            return p.is;
        case IBE:
            return p.ibe;
        case IEV:
            return p.iev;
        case IE:
            return p.ie;
        case RIS:
            return raw_status(port);
        case MIS:
            return raw_status(port) & p.ie;
        case IC:
            flags_.raise("gpio-write-only-read", "IC read at " + hex(offset, 5));
            return 0;
        default:
            flags_.raise("gpio-reserved", "read at " + hex(offset, 5));
            return 0;
    }
}

// The pins change only by writes: every readable register is quiet.
bool Gpio::quiet(std::uint32_t offset) const {
    const std::uint32_t off = offset % kPortStride;
    return offset / kPortStride < kPorts && (off <= DATA_ALL || (off >= DIR && off <= MIS));
}

void Gpio::write_lanes(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    const std::uint32_t base = offset - offset % kPortStride, off = offset % kPortStride;
    if (off <= DATA_ALL) {
        // The lanes narrow the address mask: a byte of DATA is eight masked bits.
        write(base + ((((off >> 2) & lanes) & kPinMask) << 2), value);
    } else if (off == IC || off > IC) {
        write(offset, value & lanes);  // write-only: no old value to keep
    } else {
        const Port& p = port_(static_cast<int>(offset / kPortStride));
        const std::uint32_t old = off == DIR   ? p.dir
                                  : off == IS  ? p.is
                                  : off == IBE ? p.ibe
                                  : off == IEV ? p.iev
                                  : off == IE  ? p.ie
                                               : 0;
        write(offset, (old & ~lanes) | (value & lanes));
    }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value) {
    const int port = static_cast<int>(offset / kPortStride);
    const std::uint32_t off = offset % kPortStride;
    Port& p = s_.ports[static_cast<std::size_t>(port)];
    const std::uint32_t before = levels(port);
    const std::uint32_t dir_before = p.dir;
    value &= kPinMask;
    if (off < DIR) {
        if (off > DATA_ALL) {
            flags_.raise("gpio-reserved", "write at " + hex(offset, 5));
            return;
        }
        // Only the bits under the address mask change.
        const std::uint32_t mask = off >> 2;
        p.out = (p.out & ~mask) | (value & mask);
        settle(port, before, dir_before);
        return;
    }
    switch (off) {
        case DIR:
            p.dir = value;
            break;
        case IS:
            p.is = value;
            break;
        case IBE:
            p.ibe = value;
            break;
        case IEV:
            p.iev = value;
            break;
        case IE:
            p.ie = value;
            break;
        case IC:
            p.edges &= ~value;
            break;
        case RIS:
        case MIS:
            flags_.raise("gpio-read-only", "write at " + hex(offset, 5));
            return;
        default:
            flags_.raise("gpio-reserved", "write at " + hex(offset, 5));
            return;
    }
    settle(port, before, dir_before);
}

// Latches edges and tells the listeners, pin by pin, about every pin whose level or
// direction changed: an input reads high on its pull-up, so a pin that becomes an output
// driving high changes no level, yet now drives what hangs on it (the LED).
void Gpio::settle(int port, std::uint32_t before, std::uint32_t dir_before) {
    Port& p = s_.ports[static_cast<std::size_t>(port)];
    const std::uint32_t after = levels(port);
    const std::uint32_t changed = before ^ after;
    const std::uint32_t touched = changed | (dir_before ^ p.dir);
    if (touched == 0) return;
    const std::uint32_t rising = changed & after;
    const std::uint32_t falling = changed & before;
    // IBE: both edges; otherwise IEV 1 picks rising, 0 falling.
    const std::uint32_t hit =
        (p.ibe & changed) | (~p.ibe & ((p.iev & rising) | (~p.iev & falling)));
    p.edges |= hit & ~p.is & kPinMask;
    for (int bit = 0; bit < kBitsPerPort; ++bit) {
        if (touched & (1u << bit)) {
            const bool lv = (after >> bit) & 1u;
            for (auto& fn : listeners_) fn(port * 16 + bit, lv);
        }
    }
}

bool Gpio::level(int pin) const {
    const int port = pin >> 4, bit = pin & 0xF;
    if (pin < 0 || port >= kPorts || bit >= kBitsPerPort) return true;
    return (levels(port) >> bit) & 1u;
}

bool Gpio::is_output(int pin) const {
    const int port = pin >> 4, bit = pin & 0xF;
    if (pin < 0 || port >= kPorts || bit >= kBitsPerPort) return false;
    return (port_(port).dir >> bit) & 1u;
}

void Gpio::on_change(std::function<void(int, bool)> fn) { listeners_.push_back(std::move(fn)); }

}  // namespace sim

#include "vboard/views/bus_decode.hpp"

#include <cstdio>

#include "sim/board.hpp"

namespace emu {

namespace {

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

}  // namespace

std::string BusTransaction::name() const {
    if (bus == Bus::Lcd) return (command ? "command " : "data ") + hex2(byte);
    const std::string b = bytes();
    return "I2C " + b.substr(0, b.find(' '));
}

std::string BusTransaction::bytes() const {
    using K = Item::Kind;
    std::string out;
    for (const Item& i : items) {
        if (i.kind == K::RepeatedStart) out += "Sr ";
        if (i.kind == K::Address) out += hex2(i.value) + (i.value & 1 ? " read " : " write ");
        if (i.kind == K::Data) out += hex2(i.value) + " ";
        if (i.kind == K::Address || i.kind == K::Data) out += i.ack ? "A " : "N ";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

void BusDecoder::attach(sim::Board& board) {
    s_ = State{};
    // What reaches the LCD's pins: with no clock there it shifts nothing in, with its chip
    // select high it takes nothing, and with no data line it clocks in the level the pin
    // sits at. A0 is the level the controller latched with the byte.
    board.ssp.on_frame([this, &board](const sim::SpiFrame& f) {
        const sim::Pins& pins = board.pins;
        const sim::St7565::State& lcd = board.lcd.state();
        if (!pins.carries(sim::Pins::kSck0, sim::Signal::Sck0)) return;
        if (lcd.cs_high || lcd.cs_low_since > f.time) return;
        BusTransaction t;
        t.bus = BusTransaction::Bus::Lcd;
        t.time = f.time;
        t.end = f.end;
        t.byte = std::uint8_t(f.mosi);
        if (!pins.carries(sim::Pins::kMosi0, sim::Signal::Mosi0))
            t.byte = pins.level(sim::Pins::kMosi0) ? 0xFF : 0x00;
        t.command = !lcd.a0_high;
        sink_(t);
    });
    // A frame on lines that reach no pin reaches no device: the bus stays idle.
    board.i2c.on_bus_event([this, &board](const sim::I2cBusEvent& e) {
        if (!board.i2c.on_pins()) return;
        using K = sim::I2cBusEvent::Kind;
        using I = BusTransaction::Item::Kind;
        BusTransaction::Item item;
        item.time = e.time;
        item.end = e.end;
        item.broken = e.broken;
        if (e.kind == K::Start || e.kind == K::RepeatedStart) {
            // A START with no STOP before it ends the transfer and begins the next.
            if (s_.in_i2c && e.kind == K::Start) close_i2c(e.time);
            if (!s_.in_i2c) {
                s_.in_i2c = true;
                s_.i2c = BusTransaction{};
                s_.i2c.time = e.time;
            }
            item.kind = e.kind == K::Start ? I::Start : I::RepeatedStart;
        } else if (e.kind == K::Byte) {
            item.kind = e.address ? I::Address : I::Data;
            item.value = e.value;
            item.ack = e.ack;
            item.ack_time = e.time + 8 * (e.scl_high + e.scl_low);
        } else {
            item.kind = I::Stop;
        }
        s_.i2c.items.push_back(item);
        if (e.kind == K::Stop) close_i2c(e.end);
    });
}

void BusDecoder::close_i2c(sim::Cycles end) {
    if (!s_.in_i2c) return;
    s_.in_i2c = false;
    s_.i2c.end = end;
    sink_(s_.i2c);
}

BusRecord::BusRecord(sim::Board& board, std::size_t limit)
    : limit_(limit), decoder_([this](const BusTransaction& t) {
          if (kept_.size() >= limit_) {
              ++dropped_;
              return;
          }
          kept_.push_back(t);
      }) {
    decoder_.attach(board);
}

void BusRecord::rewind(const Mark& m) {
    if (m.kept <= kept_.size()) kept_.erase(kept_.begin() + std::ptrdiff_t(m.kept), kept_.end());
    dropped_ = m.dropped;
    decoder_.restore(m.decoder);
}

}  // namespace emu

// The board's two buses decoded as a logic analyser's protocol decoder on the devices' pins
// shows them, from the models' own bus events: each I2C transfer from START to STOP (the
// address with its direction, the data bytes, each acknowledge, repeated STARTs), and each
// byte the LCD takes over SPI, a command or display data as A0 says when the byte is
// clocked. What reaches no pin is not there, as in the VCD: a transfer on I2C lines that
// no pin carries, a byte with no clock at the LCD or its chip select high; with no data
// line at the LCD, the byte is the level its pin sits at.
//
// One decoder serves every view that names transactions: the timeline (--trace) draws
// them as slices, the web page's bus strip as annotation rows. A transfer is handed on
// when it closes: at its STOP, at a START that begins another without one, or when the
// boot ends with it still open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.hpp"

namespace sim {
class Board;
}

namespace emu {

struct BusTransaction {
    enum class Bus : std::uint8_t { I2c, Lcd };
    struct Item {
        enum class Kind : std::uint8_t { Start, RepeatedStart, Address, Data, Stop };
        Kind kind = Kind::Start;
        sim::Cycles time = 0;
        sim::Cycles end = 0;
        // Address and Data: the ninth clock's pulse, where the acknowledge is sampled.
        sim::Cycles ack_time = 0;
        std::uint8_t value = 0;  // the eight bits as on the wire (an address with R/W)
        bool ack = false;
        bool broken = false;  // cut short at `end`
        bool operator==(const Item&) const = default;
    };

    Bus bus = Bus::I2c;
    sim::Cycles time = 0;     // I2C: SDA falls for the START; LCD: the byte's first clock
    sim::Cycles end = 0;      // I2C: SDA rises for the STOP; LCD: the last bit done
    std::uint8_t byte = 0;    // LCD
    bool command = false;     // LCD: A0 was low
    std::vector<Item> items;  // I2C, in order

    // As the timeline names them: "I2C 0xA0", "data 0x41", "command 0xB0".
    std::string name() const;
    // The transfer in words, for I2C: "0xA0 write A 0x00 A Sr 0xA1 read A 0xFF N".
    std::string bytes() const;
    bool operator==(const BusTransaction&) const = default;
};

class BusDecoder {
public:
    using Sink = std::function<void(const BusTransaction&)>;
    explicit BusDecoder(Sink sink) : sink_(std::move(sink)) {}

    // Decodes this board from its power-up on; a transfer still open from the last board
    // is dropped. The board must outlive its use.
    void attach(sim::Board& board);
    // The boot ended at `now`: a transfer still open closes there.
    void finish(sim::Cycles now) { close_i2c(now); }

    // What the decoder holds between events, for a snapshot to take and give back.
    struct State {
        bool in_i2c = false;
        BusTransaction i2c;  // the transfer open so far
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }

private:
    void close_i2c(sim::Cycles end);

    Sink sink_;
    State s_;
};

// The decoded transactions of one boot, kept for a view that asks for them later (the
// page's bus strip). After `limit` no more are kept, and dropped() says how many went.
class BusRecord {
public:
    explicit BusRecord(sim::Board& board, std::size_t limit = SIZE_MAX);
    BusRecord(const BusRecord&) = delete;
    BusRecord& operator=(const BusRecord&) = delete;

    // Those closed so far, in the order they closed.
    const std::vector<BusTransaction>& transactions() const { return kept_; }
    std::size_t dropped() const { return dropped_; }
    void finish(sim::Cycles now) { decoder_.finish(now); }

    // How far the record had got, for a snapshot. The record only grows, so a rewind
    // cuts it back, with the transfer that was open then.
    struct Mark {
        std::size_t kept = 0;
        std::size_t dropped = 0;
        BusDecoder::State decoder;
    };
    Mark mark() const { return {kept_.size(), dropped_, decoder_.state()}; }
    void rewind(const Mark& m);

private:
    std::vector<BusTransaction> kept_;
    std::size_t limit_;
    std::size_t dropped_ = 0;
    BusDecoder decoder_;
};

}  // namespace emu

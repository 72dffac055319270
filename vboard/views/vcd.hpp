// A logic-analyser trace of the board's wires as a VCD file that PulseView and
// sigrok-cli read: SCL, SDA, SCK, MOSI, the LCD's chip select, A0 and reset, and the LED,
// one bit each, timescale 1 ns.
//
// The I2C and SPI waveforms are drawn from the models' bus events: SDA changes in the
// middle of SCL's low phase, MOSI a few nanoseconds after the edge that shifts it out,
// so each sampling edge sees settled data, as on a real bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.hpp"
#include "sim/i2c.hpp"
#include "sim/ssp.hpp"

namespace sim {
class Board;
}

namespace emu {

class VcdRecorder {
public:
    enum Wire : std::uint8_t { Scl, Sda, Sck, Mosi, LcdCs, LcdA0, LcdReset, Led, kWires };

    // Observes the board from now on; the board must outlive the recorder's use. After
    // `limit` changes it records no more (a board left blinking for days stays bounded),
    // and the file says so.
    explicit VcdRecorder(sim::Board& board, std::size_t limit = SIZE_MAX);

    void write(const std::string& path, sim::Cycles end) const;
    std::string text(sim::Cycles end) const;

    // How far the recording had got, for a snapshot. The record only grows, so a
    // rewind cuts it back, as long as it still holds what the mark saw.
    struct Mark {
        std::size_t changes = 0;
        sim::Cycles last_i2c_end = 0;
    };
    Mark mark() const { return {changes_.size(), last_i2c_end_}; }
    void rewind(const Mark& m) {
        if (m.changes <= changes_.size())
            changes_.erase(changes_.begin() + std::ptrdiff_t(m.changes), changes_.end());
        last_i2c_end_ = m.last_i2c_end;
    }

private:
    struct Change {
        std::uint64_t ns;
        std::uint64_t seq;
        Wire wire;
        bool level;
    };
    void set(double ns, Wire w, bool level);
    void i2c_event(const sim::I2cBusEvent& e);
    void spi_frame(const sim::SpiFrame& f);

    sim::Board& board_;
    std::vector<Change> changes_;
    bool initial_[kWires];
    std::uint64_t last_i2c_end_ = 0;
    std::size_t limit_;
    bool full_ = false;
};

}  // namespace emu

// An ST7565-type LCD controller and its 128 x 64 panel, on SSP0 (serial data and clock)
// with three GPIO lines: A0 on pin 24 (1 = display data), chip select on pin 25 and reset
// on pin 26, both active low.
//
// Serial interface: the controller takes a byte in while chip select is low, sampling
// SI on the rising edges of SCL, and looks at A0 with the eighth bit. SPI modes 0 and 3
// both present the bits on rising edges; other modes, frames of other sizes and TI or
// Microwire frames are not taken. Flags (sim::Flags) mark every byte sent while reset is
// low, with chip select high, in a frame the controller does not take (not 8-bit mode 0 or 3), or
// with a serial clock period under 50 ns.
//
// Display RAM: 9 pages (page 8 is the icon row) of 132 columns. The column address moves
// on by one after each data byte and stops at 131: no wrap, no page step.
//
// The panel: this board's glass is wired to SEG0..SEG127 with SEG0 at the left edge and
// COM63 at the top edge. So with ADC normal (0xA0) column address x is picture column x,
// and with the common output reversed (0xC8) the top picture row shows the display start
// line: RAM page 0 is the top band and bit 0 of each byte its top pixel. This is the
// orientation the firmware's bring-up (0xA0, 0xC8, start line 0) expects; with 0xC0 the
// picture is upside down, with 0xA1 it is mirrored and shifted by the four unwired
// segments. The panel shows nothing while the display is off, while any of the booster,
// regulator and follower is off (the module has no outside supply), and while reset is
// low.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "sim/clock.hpp"
#include "sim/flags.hpp"
#include "sim/ssp.hpp"

namespace sim {

class St7565 : public SpiSlave {
public:
    static constexpr int kA0Pin = 24;
    static constexpr int kCsPin = 25;
    static constexpr int kResetPin = 26;
    static constexpr int kPages = 9;
    static constexpr int kColumns = 132;
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 64;
    static constexpr double kMinSclPeriodNs = 50.0;

    // What the commands set.
    struct Settings {
        bool display_on = false;           // 0xAE / 0xAF
        bool inverse = false;              // 0xA6 / 0xA7
        bool all_points_on = false;        // 0xA4 / 0xA5
        bool adc_reverse = false;          // 0xA0 / 0xA1
        bool com_reverse = false;          // 0xC0 / 0xC8
        bool bias_1_7 = false;             // 0xA2 (1/9) / 0xA3 (1/7)
        std::uint8_t start_line = 0;       // 0x40 | line
        std::uint8_t page = 0;             // 0xB0 | page
        std::uint8_t column = 0;           // 0x1h, 0x0l
        std::uint8_t power = 0;            // 0x28 | booster << 2 | regulator << 1 | follower
        std::uint8_t regulator_ratio = 4;  // 0x20 | ratio
        std::uint8_t volume = 32;          // 0x81, then 0..63
        std::uint8_t booster_ratio = 0;    // 0xF8, then 0..3
        bool static_indicator = false;     // 0xAC / 0xAD (then its register)
        std::uint8_t static_register = 0;
        bool read_modify_write = false;  // 0xE0 ... 0xEE
        std::uint8_t rmw_column = 0;
        bool operator==(const Settings&) const = default;
    };

    struct Byte {
        Cycles time;
        bool data;  // A0 high
        std::uint8_t value;
        bool operator==(const Byte&) const = default;
    };

    St7565(Clock& clock, Flags& flags);

    // The GPIO model reports every level change of pins 24, 25 and 26 here.
    void pin_changed(int pin, bool level);

    std::optional<std::uint16_t> on_frame(const SpiFrame& frame) override;

    // The picture the panel shows; x 0..127 from the left, y 0..63 from the top.
    bool pixel(int x, int y) const;
    bool visible() const;
    std::uint8_t ram(int page, int column) const { return s_.ram[page][column]; }
    const Settings& settings() const { return s_.settings; }
    bool in_reset() const { return !s_.reset_high; }

    // Every byte the controller took, in order.
    const std::vector<Byte>& log() const { return s_.log; }
    std::vector<std::uint8_t> commands() const;
    std::vector<std::uint8_t> data() const;
    void clear_log() { s_.log.clear(); }
    // The virtual board keeps no log: nothing there reads it, and it would grow every
    // snapshot.
    void set_logging(bool on) { logging_ = on; }
    // The bytes taken since power-up and the last of them, log or not: a debugger stops
    // the board at the next one.
    std::uint64_t taken() const { return s_.taken; }
    const Byte& last() const { return s_.last; }
    // Called at each byte taken: the owner's setting, not the controller's state.
    void on_taken(std::function<void()> observer) { on_taken_ = std::move(observer); }

    // Low phases of the reset line: (fall, rise).
    const std::vector<std::pair<Cycles, Cycles>>& reset_pulses() const { return s_.reset_pulses; }

    // A command byte that takes a second byte, waiting for it.
    enum class Pending : std::uint8_t { None, Volume, StaticRegister, BoosterRatio };
    // Everything a snapshot holds, the byte log with it (the virtual board turns it off).
    struct State {
        Settings settings;
        Pending pending = Pending::None;
        std::array<std::array<std::uint8_t, kColumns>, kPages> ram{};
        std::vector<Byte> log;
        std::vector<std::pair<Cycles, Cycles>> reset_pulses;
        std::uint64_t taken = 0;
        Byte last{};
        // Undriven, the three lines sit high on their pull-ups.
        bool a0_high = true;
        bool cs_high = true;
        bool reset_high = true;
        Cycles cs_low_since = 0;
        Cycles reset_low_since = 0;
        Cycles reset_released_at = 0;
        std::size_t heap_bytes() const {
            return log.capacity() * sizeof(Byte) +
                   reset_pulses.capacity() * sizeof(reset_pulses[0]);
        }
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }

    // Display RAM holds arbitrary values at power-up: fills it from a generator seeded
    // with seed, the same bytes for the same seed. A fresh model holds zeros.
    void power_up_contents(std::uint64_t seed);

private:
    void hardware_reset();
    void command_reset();
    void command(std::uint8_t b);
    void write_data(std::uint8_t b);

    Clock& clock_;
    Flags& flags_;
    State s_;
    bool logging_ = true;
    std::function<void()> on_taken_;
};

}  // namespace sim

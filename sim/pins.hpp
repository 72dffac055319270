// The LPC1343's pins as the board sees them. Each pin carries what its IOCON function
// selects: a block's signal, the GPIO output (where the function is GPIO and the
// direction output), or nothing, in which case it floats or sits on its pull resistor.
// The devices hang on pins, not on blocks: a signal that reaches no pin reaches nothing.
//
// Pins are numbered port * 16 + bit, as the firmware numbers them. PIO0_4 and PIO0_5 are
// the chip's true open-drain pins: the GPIO output only pulls low, and the board's
// pull-ups hold the I2C lines high otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/gpio.hpp"
#include "sim/iocon.hpp"

namespace sim {

// The block signals the board's devices need.
enum class Signal : std::uint8_t { Scl, Sda, Sck0, Mosi0, Miso0 };

class Pins {
public:
    static constexpr int kCount = 64;  // pin numbers 0 to 63; 42 of them exist

    static constexpr int kScl = 4;    // PIO0_4
    static constexpr int kSda = 5;    // PIO0_5
    static constexpr int kSck0 = 10;  // SWCLK/PIO0_10, where the LCD's clock is wired
    static constexpr int kMosi0 = 9;  // PIO0_9
    static constexpr int kMiso0 = 8;  // PIO0_8

    // What reaches the outside of a pin.
    enum class Drive : std::uint8_t {
        Low,       // GPIO output low, or an open-drain pin pulled low
        High,      // GPIO output high
        Signal,    // a block's function: what it carries is the block's business
        PullUp,    // an input on its pull-up (IOCON's or the board's)
        PullDown,  // an input on its pull-down
        Float,     // an input with no pull: the level it was left at, held by nothing
    };

    Pins(const Iocon& iocon, const Gpio& gpio);

    // Whether the package has the pin, and its name ("PIO0_4").
    static bool exists(int pin);
    static std::string name(int pin);
    // The chip manual's name of function f of the pin ("SCL", "GPIO", "" for reserved).
    static std::string_view function_name(int pin, unsigned f);
    // The pin an IOCON register serves, -1 for none (IOCON_SCK_LOC, a reserved offset).
    static int pin_at(std::uint32_t offset);

    unsigned function(int pin) const;
    bool is_gpio(int pin) const;
    Drive drive(int pin) const;
    // The level a device on the pin sees.
    bool level(int pin) const;
    // What GPIO DATA reads at the pin: its level where its function is GPIO, else high.
    std::uint32_t gpio_reads(int port) const {
        return static_cast<std::uint32_t>(s_.reads >> (16 * port)) & 0xFFFu;
    }
    // A device holds the open-drain line on the pin low (the I2C bus's wired AND); empty:
    // none does. Settle the pin when its answer changes.
    std::function<bool(int pin)> held_low;

    // Whether the signal leaves the chip on the pin: the pin's function is the signal, and
    // for SCK0 IOCON_SCK_LOC names the pin too.
    bool carries(int pin, Signal s) const;
    // "SCL: PIO0_4 has function 0 (GPIO)": why the signal does not reach the pin.
    std::string why_not(int pin, Signal s) const;
    static std::string_view signal_name(Signal s);
    // The flag a signal that reaches no pin raises: "scl-not-on-pin".
    static std::string flag_kind(Signal s);

    // Brings the kept levels up to date for one pin; returns whether it changed.
    bool settle(int pin);

    // Everything a snapshot holds: the level each pin was last seen at, which a floating
    // pin keeps.
    struct State {
        std::uint64_t levels = ~std::uint64_t{0};
        std::uint64_t reads = ~std::uint64_t{0};  // gpio_reads, pin by pin
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }

private:
    bool computed_level(int pin) const;
    // Its function as GPIO, a Signal's number or -1 for another.
    int decoded_function(int pin) const;

    const Iocon& iocon_;
    const Gpio& gpio_;
    State s_;
};

}  // namespace sim

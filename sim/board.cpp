#include "sim/board.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace sim {

Board::Board() {
    auto gated = [this](unsigned bit) { return ClockGate{&syscon.ahb_clock_control(), 1u << bit}; };
    bus.map(map::kI2c, map::kApbBlockSize, i2c, gated(ahb::kI2c));
    bus.map(map::kSsp0, map::kApbBlockSize, ssp, gated(ahb::kSsp0));
    bus.map(map::kIocon, map::kApbBlockSize, iocon, gated(ahb::kIocon));
    bus.map(map::kSyscon, map::kApbBlockSize, syscon);
    bus.map(map::kGpio, map::kGpioSize, gpio, gated(ahb::kGpio));
    bus.map(map::kScs, map::kScsSize, scs);
    bus.map(map::kDebugUnits, map::kDebugUnitsSize, debug_units);
    bus.map(map::kRomTable, map::kRomTableSize, rom_table);

    // The I2C block runs on the system clock, SSP0 on the main clock through SSPCLKDIV;
    // PRESETCTRL bit 1 resets the one, bit 0 the other.
    i2c.pclk_hz = [this] { return syscon.system_clock_hz(); };
    i2c.held_in_reset = [this] { return syscon.in_reset(1); };
    ssp.pclk_hz = [this]() -> std::uint64_t {
        const std::uint32_t div = syscon.ssp_clk_div();
        return div == 0 ? 0 : syscon.main_clock_hz() / div;
    };
    ssp.held_in_reset = [this] { return syscon.in_reset(0); };
    syscon.on_reset([this](unsigned bit) {
        if (bit == 0) ssp.reset();
        if (bit == 1) i2c.reset();
    });

    // The devices hang on pins: the EEPROM on PIO0_4 (SCL) and PIO0_5 (SDA), the LCD on
    // SCK0 at SWCLK/PIO0_10, MOSI0 at PIO0_9 and pins 24 to 26, the LED on pin 48.
    i2c.attach(Eeprom::kAddress, eeprom);
    i2c.lines_on_pins = [this] {
        bool on = true;
        for (auto [pin, sig] : {std::pair{Pins::kScl, Signal::Scl}, {Pins::kSda, Signal::Sda}}) {
            if (pins.carries(pin, sig)) continue;
            flags.raise(Pins::flag_kind(sig),
                        pins.why_not(pin, sig) + " while the I2C block drives the bus");
            on = false;
        }
        return on;
    };
    ssp.attach(lcd_link_);
    for (int pin : {St7565::kA0Pin, St7565::kCsPin, St7565::kResetPin}) {
        lcd.pin_changed(pin, pins.level(pin));
    }
    gpio.on_change([this](int pin, bool) { pin_touched(pin); });
    // GPIO reads the pins' levels, the I2C lines as the wired AND of the bus.
    gpio.input_levels = [this](int port) { return pins.gpio_reads(port); };
    pins.held_low = [this](int pin) { return pin == Pins::kSda && i2c.sda_low(); };
    i2c.on_sda_hold = [this] { pin_touched(Pins::kSda); };
    iocon.on_write([this](std::uint32_t offset) { pin_touched(Pins::pin_at(offset)); });
}

namespace {

// The board's devices on GPIO lines, by pin.
const char* gpio_device(int pin) {
    switch (pin) {
        case St7565::kA0Pin:
            return "the LCD's A0";
        case St7565::kCsPin:
            return "the LCD's CS";
        case St7565::kResetPin:
            return "the LCD's reset";
        case Led::kPin:
            return "the LED";
        default:
            return nullptr;
    }
}

}  // namespace

void Board::pin_touched(int pin) {
    if (pin < 0) return;
    const char* device = gpio_device(pin);
    if (device && gpio.is_output(pin) && !pins.is_gpio(pin)) {
        const unsigned f = pins.function(pin);
        flags.raise("gpio-not-on-pin", Pins::name(pin) + " has function " + std::to_string(f) +
                                           " (" + std::string(Pins::function_name(pin, f)) +
                                           ") while GPIO drives it for " + device);
    }
    if (pins.settle(pin) && pin != Led::kPin) lcd.pin_changed(pin, pins.level(pin));
    if (pin == Led::kPin) led.update(clock.now(), pins.drive(pin) == Pins::Drive::High);
}

std::optional<std::uint16_t> Board::LcdLink::on_frame(const SpiFrame& frame) {
    Pins& pins = b_.pins;
    auto lost = [&](int pin, Signal sig) {
        b_.flags.raise(Pins::flag_kind(sig),
                       pins.why_not(pin, sig) + " while the SSP0 block sends a frame");
    };
    // No clock at the LCD's SCL input: it shifts nothing in.
    if (!pins.carries(Pins::kSck0, Signal::Sck0)) {
        lost(Pins::kSck0, Signal::Sck0);
        return std::nullopt;
    }
    if (pins.carries(Pins::kMosi0, Signal::Mosi0)) return b_.lcd.on_frame(frame);
    // The LCD clocks in whatever level its data line sits at.
    lost(Pins::kMosi0, Signal::Mosi0);
    SpiFrame at_pin = frame;
    at_pin.mosi = pins.level(Pins::kMosi0) ? static_cast<std::uint16_t>((1u << frame.bits) - 1) : 0;
    return b_.lcd.on_frame(at_pin);
}

Board::~Board() {
    if (current_bus() == &bus) set_current_bus(nullptr);
}

void Board::make_current() { set_current_bus(&bus); }

void Board::restore(const Snapshot& s) {
    Models::restore(*this, s);
    if (clock.unbound() != 0) {
        throw std::logic_error("board restore: a pending event has no model to run it");
    }
}

}  // namespace sim

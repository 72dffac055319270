#include "sim/board.hpp"

#include <stdexcept>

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

    // The devices: EEPROM on I2C, the LCD on SSP0 and pins 24 to 26, the LED on pin 48.
    i2c.attach(Eeprom::kAddress, eeprom);
    ssp.attach(lcd);
    for (int pin : {St7565::kA0Pin, St7565::kCsPin, St7565::kResetPin}) {
        lcd.pin_changed(pin, gpio.level(pin));
    }
    gpio.on_change([this](int pin, bool level) {
        lcd.pin_changed(pin, level);
        if (pin == Led::kPin) led.update(clock.now(), gpio.is_output(pin) && level);
    });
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

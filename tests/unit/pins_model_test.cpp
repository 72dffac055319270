#include <gtest/gtest.h>

#include <cstdint>

#include "sim/board.hpp"
#include "sim/pins.hpp"

namespace {

using sim::Pins;
using sim::Signal;
using Drive = Pins::Drive;

class PinsModelTest : public ::testing::Test {
protected:
    void set_iocon(int pin, std::uint32_t value) {
        iocon.write(*sim::Iocon::offset_of(pin), value);
    }
    // The GPIO output and direction of one pin, through the masked data register.
    void set_gpio(int pin, bool output, bool high) {
        const std::uint32_t port = std::uint32_t(pin >> 4) * sim::Gpio::kPortStride;
        const std::uint32_t bit = 1u << (pin & 0xF);
        gpio.write(port + (bit << 2), high ? bit : 0);
        gpio.write(port + sim::Gpio::DIR, output ? bit : 0);
        pins.settle(pin);
    }

    sim::Flags flags;
    sim::Iocon iocon{flags};
    sim::Gpio gpio{flags};
    Pins pins{iocon, gpio};
};

// What reaches the outside of a pin follows its IOCON function first, the GPIO second and
// the pull mode last. MODE is bits 4:3 (1 pull-down, 2 pull-up, 0 none).
TEST_F(PinsModelTest, APinCarriesWhatItsFunctionSelects) {
    struct Case {
        const char* name;
        int pin;
        std::uint32_t iocon;
        bool output, high;
        Drive drive;
    };
    const Case cases[] = {
        {"GPIO output high", 0x30, 0x10, true, true, Drive::High},
        {"GPIO output low", 0x30, 0x10, true, false, Drive::Low},
        {"GPIO input on its pull-up", 0x30, 0x10, false, false, Drive::PullUp},
        {"GPIO input on its pull-down", 0x30, 0x08, false, true, Drive::PullDown},
        {"GPIO input with no pull", 0x30, 0x00, false, true, Drive::Float},
        // An output whose pin has another function drives nothing outside.
        {"PIO1_8 as CT16B1_CAP0", 0x18, 0x11, true, false, Drive::Signal},
        // On SWCLK/PIO0_10 GPIO is FUNC 1; FUNC 0 is the debug clock.
        {"SWCLK_PIO0_10 at FUNC 1", 0x0A, 0x11, true, false, Drive::Low},
        {"SWCLK_PIO0_10 at FUNC 0", 0x0A, 0x10, true, false, Drive::Signal},
        // The I2C pins are open drain: a GPIO high lets go, and the board's pull-ups hold
        // the line whatever IOCON's mode says.
        {"PIO0_4 GPIO high", 0x04, 0x00, true, true, Drive::PullUp},
        {"PIO0_4 GPIO low", 0x04, 0x00, true, false, Drive::Low},
        {"PIO0_5 GPIO input", 0x05, 0x00, false, false, Drive::PullUp},
        {"PIO0_4 as SCL", 0x04, 0x01, true, false, Drive::Signal},
        // A reserved function carries nothing: the pin floats.
        {"R_PIO0_11 at FUNC 0", 0x0B, 0x00, true, false, Drive::Float},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_iocon(c.pin, c.iocon);
        set_gpio(c.pin, c.output, c.high);
        EXPECT_EQ(pins.drive(c.pin), c.drive);
    }
}

// A pin with no pull keeps the level it was left at; the repeater mode holds it too.
TEST_F(PinsModelTest, AFloatingPinKeepsItsLastLevel) {
    for (std::uint32_t mode : {0x00u, 0x18u}) {
        SCOPED_TRACE(mode);
        set_iocon(0x19, mode);
        set_gpio(0x19, true, false);
        EXPECT_FALSE(pins.level(0x19));
        set_gpio(0x19, false, true);
        EXPECT_FALSE(pins.level(0x19));
        set_gpio(0x19, true, true);
        set_gpio(0x19, false, false);
        EXPECT_TRUE(pins.level(0x19));
    }
}

// SCK0 leaves the chip only on the pin IOCON_SCK_LOC names, and only where that pin's
// function is SCK0.
TEST_F(PinsModelTest, SckReachesOnlyThePinSckLocNames) {
    struct Case {
        std::uint32_t sck_loc;
        int pin;
        std::uint32_t func;
        bool carried;
    };
    const Case cases[] = {
        {0, 0x0A, 2, true}, {0, 0x0A, 1, false}, {1, 0x0A, 2, false}, {1, 0x2B, 1, true},
        {2, 0x06, 2, true}, {0, 0x06, 2, false}, {3, 0x0A, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SCK_LOC " << c.sck_loc << " pin " << c.pin);
        iocon.write(sim::Iocon::kSckLoc, c.sck_loc);
        set_iocon(c.pin, c.func);
        EXPECT_EQ(pins.carries(c.pin, Signal::Sck0), c.carried);
    }
    iocon.write(sim::Iocon::kSckLoc, 3);
    EXPECT_EQ(pins.why_not(0x0A, Signal::Sck0),
              "SCK0: PIO0_10 has function 2 (SCK0) but IOCON_SCK_LOC 3 is reserved");
}

TEST(PinsTable, EveryPinOfThePackageHasItsRegisterAndAGpioFunction) {
    int count = 0;
    for (int pin = 0; pin < Pins::kCount; ++pin) {
        if (!Pins::exists(pin)) continue;
        SCOPED_TRACE(Pins::name(pin));
        ++count;
        EXPECT_TRUE(sim::Iocon::offset_of(pin).has_value());
        const bool func1 = Pins::function_name(pin, 1) == "GPIO";
        EXPECT_TRUE(Pins::function_name(pin, 0) == "GPIO" || func1);
    }
    EXPECT_EQ(count, 42);  // the LQFP48's PIO0_0 to PIO3_5
}

// On the board: a frame on lines that reach no pin gets no acknowledge, and the devices
// never hear of it.
TEST(PinsOnTheBoard, AnI2cFrameOffThePinsIsNotAcknowledged) {
    for (bool routed : {true, false}) {
        SCOPED_TRACE(routed);
        sim::Board b;
        b.syscon.write(0x004, b.syscon.read(0x004) | 0x2);  // PRESETCTRL: I2C out of reset
        b.iocon.write(0x30, routed ? 1 : 0);                // PIO0_4: SCL or GPIO
        b.iocon.write(0x34, 1);                             // PIO0_5: SDA
        b.i2c.write(sim::I2c::kSclh, 360);
        b.i2c.write(sim::I2c::kScll, 360);
        b.i2c.write(sim::I2c::kConset, sim::I2c::kI2en | sim::I2c::kSta);
        b.clock.advance(sim::kCyclesPerMs);
        ASSERT_EQ(b.i2c.state_code(), 0x08);
        b.i2c.write(sim::I2c::kDat, 0xA0);
        b.i2c.write(sim::I2c::kConclr, sim::I2c::kSta | sim::I2c::kSi);
        b.clock.advance(sim::kCyclesPerMs);
        EXPECT_EQ(b.i2c.state_code(), routed ? 0x18 : 0x20);
        EXPECT_EQ(b.flags.count("scl-not-on-pin"), routed ? 0u : 1u);
    }
}

// A device's GPIO line on a pin whose function is another: the device sees the pin's pull,
// and the flag names pin, function and device. The LED lights only where the pin drives.
TEST(PinsOnTheBoard, AGpioLineOffItsPinReachesNoDevice) {
    sim::Board b;
    auto drive = [&b](int pin, bool high) {
        const std::uint32_t port = std::uint32_t(pin >> 4) * sim::Gpio::kPortStride;
        const std::uint32_t bit = 1u << (pin & 0xF);
        b.gpio.write(port + (bit << 2), high ? bit : 0);
        b.gpio.write(port + sim::Gpio::DIR, b.gpio.dir(pin >> 4) | bit);
    };
    b.iocon.write(0x14, 0x11);  // PIO1_8 (the LCD's A0): CT16B1_CAP0, pull-up
    drive(sim::St7565::kA0Pin, false);
    EXPECT_TRUE(b.pins.level(sim::St7565::kA0Pin));
    EXPECT_TRUE(b.lcd.state().a0_high);
    EXPECT_EQ(b.flags.entries().at("gpio-not-on-pin").first_detail,
              "PIO1_8 has function 1 (CT16B1_CAP0) while GPIO drives it for the LCD's A0");
    b.iocon.write(0x14, 0x10);  // back to GPIO: the low output reaches the LCD
    EXPECT_FALSE(b.lcd.state().a0_high);

    b.iocon.write(0x84, 0x08);  // PIO3_0 (the LED): GPIO, pull-down
    drive(sim::Led::kPin, true);
    EXPECT_TRUE(b.led.lit());
    b.gpio.write(3 * sim::Gpio::kPortStride + sim::Gpio::DIR, 0);  // an input: dark
    EXPECT_FALSE(b.led.lit());
}

// GPIO DATA reads an input's pin: its pull as IOCON's mode says, the level a floating pin
// was left at, and on PIO0_5 the I2C bus's wired AND, low while the EEPROM holds SDA.
TEST(PinsOnTheBoard, GpioReadsAnInputsLevelAtThePin) {
    struct Case {
        const char* name;
        int pin;
        std::uint32_t iocon;
        bool left_high;  // driven so as an output first, then made an input
        bool sda_held;
        bool reads;
    };
    const Case cases[] = {
        {"pull-up", 0x31, 0x10, false, false, true},
        {"pull-down", 0x31, 0x08, true, false, false},
        {"no pull, left low", 0x31, 0x00, false, false, false},
        {"no pull, left high", 0x31, 0x00, true, false, true},
        {"repeater, left low", 0x31, 0x18, false, false, false},
        {"repeater, left high", 0x31, 0x18, true, false, true},
        {"SDA let go, on the board's pull-up", 0x05, 0x00, false, false, true},
        {"SDA held low by the EEPROM", 0x05, 0x00, true, true, false},
        {"SCL, which no device holds", 0x04, 0x08, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board b;
        const std::uint32_t port = std::uint32_t(c.pin >> 4) * sim::Gpio::kPortStride;
        const std::uint32_t bit = 1u << (c.pin & 0xF);
        b.iocon.write(*sim::Iocon::offset_of(c.pin), c.iocon);
        b.gpio.write(port + (bit << 2), c.left_high ? bit : 0);
        b.gpio.write(port + sim::Gpio::DIR, bit);
        b.gpio.write(port + sim::Gpio::DIR, 0);
        b.eeprom.set_sda_held_low(c.sda_held);
        EXPECT_EQ((b.gpio.read(port + sim::Gpio::DATA_ALL) & bit) != 0, c.reads);
        if (c.sda_held) {
            b.eeprom.set_sda_held_low(false);  // let go: the bus is high again
            EXPECT_NE(b.gpio.read(port + sim::Gpio::DATA_ALL) & bit, 0u);
        }
    }
}

}  // namespace

/*
 * Runs the firmware's pin functions on a simulated board and checks them from two sides: the
 * register accesses in the bus log, and the pin levels, directions and IOCON values the model ends
 * up with. The fixture turns the needed clocks on and empties the log, so a test starts with no
 * traffic of its own. Tests that seed a register and then count accesses must clear the log again
 * before they call the firmware.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "chip/gpio.hpp"
#include "sim/iocon.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

constexpr std::uint32_t kIocon = 0x40044000;
constexpr std::uint32_t SYSAHBCLKCTRL = 0x40048080;

class GpioTest : public BoardTest {
protected:
    GpioTest() {
        board.bus.write(SYSAHBCLKCTRL, 0x1485F);  // IOCON and GPIO clocked
        board.bus.clear_log();
    }
};

TEST_F(GpioTest, InitSetsOnlyTheGpioClock) {
    // The same kind of value with bit 6, the GPIO clock, off. The expected 0x1045F is 0x1041F with
    // 0x40 added and the other clock bits kept.
    board.bus.write(SYSAHBCLKCTRL, 0x1041F);
    board.bus.clear_log();
    fw::gpio_init();
    const auto acc = accesses_to(SYSAHBCLKCTRL);
    // A read followed by a write, so entry 1 holds the value written back.
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_EQ(acc[1].value, 0x1045Fu);
    EXPECT_TRUE(board.syscon.clocked(6));
}

// Every pin against the chip's own register names: the table must pick PIOx_y's register,
// except for the port 3 pins it leaves unmapped.
TEST_F(GpioTest, EnablePinSelectsGpioInThePinsOwnRegister) {
    for (int port = 0; port < 4; ++port) {
        for (int bit = 0; bit < 12; ++bit) {
            // Pins are numbered 16 to a port although a port has only 12, so PIO1_9 is 25 and
            // PIO2_0 is 32.
            const int pin = port * 16 + bit;
            SCOPED_TRACE(testing::Message() << "PIO" << port << "_" << bit);
            const std::optional<std::uint32_t> reg = sim::Iocon::offset_of(pin);
            const bool mapped = reg.has_value() && !(port == 3 && bit >= 4);
            std::uint32_t before = 0;
            if (reg) {
                board.bus.write(kIocon + *reg, 0x3F);  // FUNC 7, repeater mode, hysteresis
                // Read back from the model instead of assuming 0x3F, because bits 7 and 6 read as
                // ones without being written, as the 0xF8 in the named cases shows.
                before = board.iocon.value(*reg);
            }
            board.bus.clear_log();

            fw::gpio_enable_pin(pin);

            if (!mapped) {
                EXPECT_TRUE(board.bus.log().empty());
                continue;
            }
            ASSERT_EQ(board.bus.log().size(), 2u);
            EXPECT_EQ(board.bus.log()[0].addr, kIocon + *reg);
            const std::string_view name = sim::Iocon::register_name(*reg);
            // A name with two underscores starts with another function, as RESET_ does, and there
            // GPIO is function 1. With a single underscore both searches find the same place, and
            // GPIO is function 0.
            const bool func1 = name.find('_') != name.rfind('_');  // RESET_, SWCLK_, R_ ...
            EXPECT_EQ(board.iocon.value(*reg), (before & ~7u) | (func1 ? 1u : 0u));
        }
    }
}

TEST_F(GpioTest, EnablePinNamedCases) {
    struct Case {
        int pin;
        std::uint32_t offset;
        unsigned func;
    };
    // Offsets and functions are written out here, so these cases hold even if the model's own name
    // table changes. Pin 48 is PIO3_0 and pin 10 is PIO0_10.
    const Case cases[] = {{48, 0x84, 0}, {10, 0x68, 1}, {6, 0x4C, 0}, {51, 0xAC, 0}, {0, 0x0C, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        board.bus.write(kIocon + c.offset, 0x3F);
        fw::gpio_enable_pin(c.pin);
        EXPECT_EQ(board.iocon.value(c.offset), 0xF8u | c.func);
    }
}

TEST_F(GpioTest, EnablePinLeavesUnmappedPort3PinsAlone) {
    // These are PIO3_4 to PIO3_11. The log is not cleared between rounds, so one stray access
    // fails every later round as well.
    for (int pin = 52; pin <= 59; ++pin) {
        SCOPED_TRACE(pin);
        fw::gpio_enable_pin(pin);
        EXPECT_TRUE(board.bus.log().empty());
    }
}

// Numbers with no pin behind them: bits 12 to 15 of any port, ports above 3, negatives.
TEST_F(GpioTest, NumbersThatNameNoPinTouchNothing) {
    // Both halves of the number need a check: 28 is port 1 with bit 12, 64 is port 4 with a valid
    // bit 0, and -16 has valid low bits but a negative port.
    for (int pin : {12, 15, 28, 63, 64, 100, 0xFF, -1, -16}) {
        SCOPED_TRACE(pin);
        fw::gpio_enable_pin(pin);
        fw::gpio_set_pin(pin, 1);
        fw::gpio_direction_output(pin, 0);
        EXPECT_TRUE(board.bus.log().empty());
    }
}

TEST_F(GpioTest, SetPinChangesOneDataBitThenOneDirectionBit) {
    // Starts with every data bit of port 1 set and with other direction bits set, so a write that
    // disturbs a neighbour shows. PIO1_9 is bit 9, 0x200: the data goes from 0xFFF to 0xDFF and
    // the direction from 0x0F0 to 0x2F0.
    board.bus.write(0x50013FFC, 0xFFF);
    board.bus.write(0x50018000, 0x0F0);
    board.bus.clear_log();

    fw::gpio_set_pin(25, 0);  // PIO1_9

    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const auto& a : board.bus.log()) {
        if (a.write) writes.emplace_back(a.addr, a.value);
    }
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x50013FFC, 0xDFF},
                                                                            {0x50018000, 0x2F0}}));
    EXPECT_FALSE(board.gpio.level(25));
    EXPECT_TRUE(board.gpio.is_output(25));
}

TEST_F(GpioTest, AnyNonzeroValueDrivesHighOnEveryPortsRegisters) {
    struct Case {
        int pin;
        std::uint8_t value;
        bool high;
    };
    const Case cases[] = {{24, 7, true},    {24, 0, false}, {48, 1, true},
                          {48, 0x80, true}, {11, 0, false}, {43, 0xFF, true}};
    // Both functions must do the same work, so one table serves for the two.
    for (bool via_direction : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.pin << " " << int(c.value) << " " << via_direction);
            board.bus.clear_log();
            if (via_direction) {
                fw::gpio_direction_output(c.pin, c.value);
            } else {
                fw::gpio_set_pin(c.pin, c.value);
            }
            const std::uint32_t port = static_cast<std::uint32_t>(c.pin / 16) * 0x10000;
            // Two read-modify-write pairs, data first and direction second, which puts the writes
            // at entries 1 and 3. Pin 48 is on port 3, so its data write goes to 0x50033FFC.
            ASSERT_EQ(board.bus.log().size(), 4u);
            EXPECT_EQ(board.bus.log()[1].addr, 0x50003FFC + port);
            EXPECT_EQ(board.bus.log()[3].addr, 0x50008000 + port);
            EXPECT_EQ(board.gpio.level(c.pin), c.high);
            EXPECT_TRUE(board.gpio.is_output(c.pin));
        }
    }
}

// An input floats high. Made an output at high, it must never dip low on the way: the
// level goes to the data latch before the pin starts driving it.
TEST_F(GpioTest, NewOutputDrivesItsLevelFromTheFirstMoment) {
    std::vector<std::pair<int, bool>> changes;
    board.gpio.on_change([&](int pin, bool lv) { changes.emplace_back(pin, lv); });

    fw::gpio_direction_output(48, 1);
    // Reported once, when the pin starts driving: high, never low first.
    EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{48, true}}));
    EXPECT_TRUE(board.gpio.level(48));

    // The pin is already an output, so each call reports one change and the direction write adds
    // none.
    fw::gpio_set_pin(48, 0);
    fw::gpio_set_pin(48, 1);
    EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{48, true}, {48, false}, {48, true}}));
}

}  // namespace

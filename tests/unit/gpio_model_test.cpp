#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "sim/gpio.hpp"

namespace {

using G = sim::Gpio;

class GpioModelTest : public ::testing::Test {
protected:
    // The data address whose bits 13:2 are mask.
    static std::uint32_t data(int port, std::uint32_t mask) {
        return static_cast<std::uint32_t>(port) * G::kPortStride + (mask << 2);
    }
    static std::uint32_t dir(int port) {
        return static_cast<std::uint32_t>(port) * G::kPortStride + G::DIR;
    }

    sim::Flags flags;
    sim::Gpio gpio{flags};
};

TEST_F(GpioModelTest, DataWritesChangeOnlyTheBitsTheAddressMasks) {
    struct Case {
        const char* name;
        std::uint32_t mask, value, latch;
    };
    const Case cases[] = {
        {"all bits", 0xFFF, 0xABC, 0xABC},
        {"bit 0 only", 0x001, 0xFFF, 0x5A1},
        {"bits 9 and 4", 0x210, 0xFFF, 0x7B0},
        {"no bits", 0x000, 0xFFF, 0x5A0},
        {"value bits outside the mask ignored", 0x00F, 0x0F3, 0x5A3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpio.write(data(2, 0xFFF), 0x5A0);
        gpio.write(data(2, c.mask), c.value);
        EXPECT_EQ(gpio.data_out(2), c.latch);
        EXPECT_EQ(gpio.data_out(1), 0u);  // other ports untouched
    }
}

TEST_F(GpioModelTest, DataReadsShowThePinLevelsUnderTheMask) {
    gpio.write(data(1, 0xFFF), 0x0A5);
    gpio.write(dir(1), 0x0FF);  // bits 8 to 11 are inputs, pulled up
    EXPECT_EQ(gpio.read(data(1, 0xFFF)), 0xFA5u);
    EXPECT_EQ(gpio.read(data(1, 0x00F)), 0x005u);
    EXPECT_EQ(gpio.read(data(1, 0x300)), 0x300u);
    EXPECT_EQ(gpio.read(data(1, 0x000)), 0u);
    EXPECT_EQ(gpio.read(dir(1)), 0x0FFu);
}

TEST_F(GpioModelTest, LevelIsTheLatchForOutputsAndHighForInputs) {
    EXPECT_TRUE(gpio.level(48));
    EXPECT_FALSE(gpio.is_output(48));
    gpio.write(dir(3), 0x1);
    EXPECT_FALSE(gpio.level(48));  // latch 0 out of reset
    EXPECT_TRUE(gpio.is_output(48));
    gpio.write(data(3, 0x1), 0x1);
    EXPECT_TRUE(gpio.level(48));
    EXPECT_TRUE(gpio.level(49));
    EXPECT_FALSE(gpio.is_output(49));
}

// Listeners hear each change once, pin by pin, already visible through level(), and no
// call for a write that changes nothing.
TEST_F(GpioModelTest, ListenersHearEveryLevelChange) {
    std::vector<std::tuple<int, bool, bool>> heard;
    gpio.on_change([&](int pin, bool lv) { heard.emplace_back(pin, lv, gpio.level(pin)); });

    gpio.write(dir(1), 0x700);          // PIO1_8..10 out, latch 0: all go low
    gpio.write(data(1, 0x300), 0x300);  // PIO1_8, 1_9 high
    gpio.write(data(1, 0x300), 0x300);  // again: nothing
    gpio.write(data(1, 0xFFF), 0x000);  // PIO1_8, 1_9 low
    gpio.write(dir(1), 0x000);          // inputs again: all high
    using H = std::tuple<int, bool, bool>;
    EXPECT_EQ(heard, (std::vector<H>{H{24, false, false}, H{25, false, false}, H{26, false, false},
                                     H{24, true, true}, H{25, true, true}, H{24, false, false},
                                     H{25, false, false}, H{24, true, true}, H{25, true, true},
                                     H{26, true, true}}));
}

TEST_F(GpioModelTest, EdgesAndLevelsShowInTheInterruptStatus) {
    const std::uint32_t base = 0 * G::kPortStride;
    gpio.write(data(0, 0xFFF), 0x0);
    gpio.write(base + G::IEV, 0x2);  // bit 1: rising; bit 0: falling
    gpio.write(base + G::IE, 0x1);
    gpio.write(dir(0), 0x3);  // both fall: only bit 0 latches
    EXPECT_EQ(gpio.read(base + G::RIS), 0x1u);
    EXPECT_EQ(gpio.read(base + G::MIS), 0x1u);
    gpio.write(data(0, 0x3), 0x3);  // both rise: bit 1 latches
    EXPECT_EQ(gpio.read(base + G::RIS), 0x3u);
    EXPECT_EQ(gpio.read(base + G::MIS), 0x1u);
    gpio.write(base + G::IC, 0x3);
    EXPECT_EQ(gpio.read(base + G::RIS), 0x0u);

    gpio.write(base + G::IS, 0x4);              // bit 2 level-sensitive, high (IEV bit 2 = 0: low)
    EXPECT_EQ(gpio.read(base + G::RIS), 0x0u);  // input, pulled up
    gpio.write(base + G::IEV, 0x6);
    EXPECT_EQ(gpio.read(base + G::RIS), 0x4u);
}

TEST_F(GpioModelTest, ReservedAndReadOnlyRegistersAreFlagged) {
    gpio.read(0x8020);
    gpio.write(0x8100, 1);
    gpio.write(G::RIS, 1);
    EXPECT_EQ(flags.count("gpio-reserved"), 2u);
    EXPECT_EQ(flags.count("gpio-read-only"), 1u);
}

}  // namespace

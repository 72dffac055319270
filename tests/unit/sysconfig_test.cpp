/*
 * Runs the firmware's system configuration calls against the board model and checks both the exact
 * register accesses on the bus and the state the model ends in. Where the starting value matters
 * it is written first and the log cleared after it, so that what remains comes from the call
 * alone. Expected accesses are built by rd and wr with time 0, and untimed zeroes the logged times
 * to match.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/sysconfig.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

constexpr std::uint32_t PRESETCTRL = 0x40048004;
constexpr std::uint32_t SYSAHBCLKCTRL = 0x40048080;
constexpr std::uint32_t SSPCLKDIV = 0x40048094;

using SysconfigTest = BoardTest;

sim::Access rd(std::uint32_t addr, std::uint32_t v) { return {0, addr, false, v}; }
sim::Access wr(std::uint32_t addr, std::uint32_t v) { return {0, addr, true, v}; }

std::vector<sim::Access> untimed(std::vector<sim::Access> log) {
    for (auto& a : log) a.time = 0;
    return log;
}

TEST_F(SysconfigTest, ClockEnableSetsOneBitWithOneReadAndOneWrite) {
    struct Case {
        std::uint8_t bit;
        std::uint32_t after;
    };
    // Out of reset SYSAHBCLKCTRL is 0x485F: SSP0 (11) is already on, I2C (5) and IOCON
    // (16) are off.
    const Case cases[] = {{5, 0x487F}, {11, 0x485F}, {16, 0x1485F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bit));
        // Earlier cases have changed the register, so each one starts again from the reset value.
        // For bit 5, 0x485F | 0x20 is 0x487F; bit 11 is already set, so the same value is written
        // back.
        board.bus.write(SYSAHBCLKCTRL, 0x485F);
        board.bus.clear_log();
        fw::sysconfig_clk_en(c.bit);
        EXPECT_EQ(untimed(board.bus.log()),
                  (std::vector{rd(SYSAHBCLKCTRL, 0x485F), wr(SYSAHBCLKCTRL, c.after)}));
        EXPECT_TRUE(board.syscon.clocked(c.bit));
    }
}

TEST_F(SysconfigTest, PeripheralResetAssertsThenReleases) {
    struct Case {
        std::uint8_t bit;
        std::uint32_t before;
    };
    const Case cases[] = {{0, 0x3}, {0, 0x2}, {1, 0x3}, {1, 0x0}};
    std::vector<unsigned> pulsed;
    board.syscon.on_reset([&](unsigned b) { pulsed.push_back(b); });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bit " << int(c.bit) << " from " << c.before);
        board.bus.write(PRESETCTRL, c.before);
        board.bus.clear_log();
        // Setting the start value can itself drop a bit: going from 0x3 to 0x2 resets bit 0 and
        // the listener hears it, so that is thrown away here.
        pulsed.clear();
        fw::sysconfig_peripheral_reset(c.bit);

        const std::uint32_t m = 1u << c.bit;
        const auto stores = accesses_to(PRESETCTRL);
        // Two read-modify-write pairs, so the writes are at 1 and 3. For bit 0 from 0x3 they store
        // 0x2, then 0x3.
        ASSERT_EQ(stores.size(), 4u);
        EXPECT_EQ(stores[1], (sim::Access{stores[1].time, PRESETCTRL, true, c.before & ~m}));
        EXPECT_EQ(stores[3], (sim::Access{stores[3].time, PRESETCTRL, true, c.before | m}));
        EXPECT_FALSE(board.syscon.in_reset(c.bit));
        // A block that ran sees its reset; one held in reset since power-up stays reset.
        EXPECT_EQ(pulsed, (c.before & m) ? std::vector<unsigned>{c.bit} : std::vector<unsigned>{});
    }
}

TEST_F(SysconfigTest, SpiClockDividerWritesTheWholeRegister) {
    for (std::uint32_t div : {1u, 0u, 0xFFu}) {
        SCOPED_TRACE(div);
        board.bus.clear_log();
        fw::sysconfig_spi_clk_div(div);
        EXPECT_EQ(untimed(board.bus.log()), (std::vector{wr(SSPCLKDIV, div)}));
        EXPECT_EQ(board.syscon.ssp_clk_div(), div);
    }
}

}  // namespace

/*
 * Checks the pin-routing helpers by their effect on the IOCON model and by the bus accesses they
 * make. The fixture turns the block's clock on first, since the registers would otherwise ignore
 * the helpers. Each test prepares a register, runs one helper, and compares the new value with the
 * bits that had to survive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/ioconfig.hpp"
#include "sim/iocon.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

constexpr std::uint32_t kIocon = 0x40044000;
constexpr std::uint32_t SYSAHBCLKCTRL = 0x40048080;

class IoconfigTest : public BoardTest {
protected:
    // The IOCON block's registers answer only with its clock on.
    IoconfigTest() {
        board.bus.write(SYSAHBCLKCTRL, 0x1485F);
        // Removes the clock write, so that the logs hold only what a test does.
        board.bus.clear_log();
    }
    std::uint32_t value(std::uint32_t offset) const { return board.iocon.value(offset); }
};

TEST_F(IoconfigTest, GpioFunctionIsOneOnlyWhereZeroIsResetDebugOrReserved) {
    struct Case {
        std::uint32_t offset;
        unsigned func;
    };
    const Case cases[] = {
        {0x0C, 1}, {0x68, 1}, {0x74, 1}, {0x78, 1}, {0x7C, 1}, {0x80, 1}, {0x90, 1}, {0x00, 0},
        {0x10, 0}, {0x14, 0}, {0x30, 0}, {0x6C, 0}, {0x84, 0}, {0x94, 0}, {0x98, 0}, {0xAC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::Iocon::register_name(c.offset));
        // Every implemented bit set, FUNC included: only FUNC may change.
        board.bus.write(kIocon + c.offset, 0xFFFFFFFF);
        const std::uint32_t before = value(c.offset);
        board.bus.clear_log();
        fw::ioconfig_gpio_enable(kIocon + c.offset);
        // For 0x0C the prepared value is 0xFF and the result 0xF9; for the I2C pin at 0x30 it goes
        // from 0x307 to 0x300. Two accesses mean one read and one store.
        EXPECT_EQ(value(c.offset), (before & ~7u) | c.func);
        EXPECT_EQ(accesses_to(kIocon + c.offset).size(), 2u);
    }
}

TEST_F(IoconfigTest, SpiRoutesMisoMosiAndSckToPort0) {
    // Starts from another location, so that a helper that left SCK_LOC alone would be noticed.
    board.bus.write(kIocon + sim::Iocon::kSckLoc, 2);  // SCK0 elsewhere before
    board.bus.clear_log();
    fw::ioconfig_spi_en();

    EXPECT_EQ(board.iocon.func(0x60), 1u);  // PIO0_8: MISO0
    EXPECT_EQ(board.iocon.func(0x64), 1u);  // PIO0_9: MOSI0
    EXPECT_EQ(board.iocon.func(0x68), 2u);  // SWCLK_PIO0_10: SCK0
    EXPECT_EQ(board.iocon.sck_loc(), 0u);   // ... on the SWCLK/PIO0_10 pin
    EXPECT_EQ(value(0x60), 0xD1u);          // pull-up and the rest as they were

    std::vector<std::uint32_t> addrs;
    for (const auto& a : board.bus.log()) addrs.push_back(a.addr - kIocon);
    // Each pin register appears twice, as a read and a store, and SCK_LOC once, as a plain store
    // after the pins.
    EXPECT_EQ(addrs, (std::vector<std::uint32_t>{0x60, 0x60, 0x64, 0x64, 0x68, 0x68, 0xB0}));
}

TEST_F(IoconfigTest, I2cSelectsSclSdaAndKeepsTheI2cMode) {
    board.bus.write(kIocon + 0x30, 0x200);  // fast-mode plus
    fw::ioconfig_i2c_en();
    // 0x200 is kept and FUNC becomes 1, so the read-modify-write must not clear the mode bits.
    EXPECT_EQ(value(0x30), 0x201u);
    EXPECT_EQ(value(0x34), 0x001u);
}

}  // namespace

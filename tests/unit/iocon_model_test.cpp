/*
 * Checks the IOCON register model on its own and then behind the board's bus. The first tests call
 * the model directly and cover reset values, the bits that can be written, reserved offsets and
 * the lookup from pin number to register. The last one goes through the bus, where a write counts
 * only once the block's clock is on.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/iocon.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

using I = sim::Iocon;

class IoconModelTest : public ::testing::Test {
protected:
    // Declared before `iocon`, which is constructed with a reference to it.
    sim::Flags flags;
    sim::Iocon iocon{flags};
};

// Three register layouts: plain digital pins, pins with an analogue input, the I2C pins.
TEST_F(IoconModelTest, ResetValuesAndImplementedBitsPerLayout) {
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::uint32_t reset, all_ones, all_zeros;
    };
    // Writing all ones and then zeros shows which bits are fixed. Plain pins keep bits 6 and 7 at
    // 1 (0xC0), while analogue pins can clear bit 7 (0x40). The I2C pins hold only bits 0-2 and
    // 8-9 (0x307).
    const Case cases[] = {
        {"PIO2_6", 0x00, 0xD0, 0xFF, 0xC0},    {"RESET_PIO0_0", 0x0C, 0xD0, 0xFF, 0xC0},
        {"PIO1_8", 0x14, 0xD0, 0xFF, 0xC0},    {"SWCLK_PIO0_10", 0x68, 0xD0, 0xFF, 0xC0},
        {"PIO3_3", 0xAC, 0xD0, 0xFF, 0xC0},    {"PIO1_10", 0x6C, 0xD0, 0xFF, 0x40},
        {"R_PIO0_11", 0x74, 0xD0, 0xFF, 0x40}, {"SWDIO_PIO1_3", 0x90, 0xD0, 0xFF, 0x40},
        {"PIO1_11", 0x98, 0xD0, 0xFF, 0x40},   {"PIO0_4", 0x30, 0x00, 0x307, 0x00},
        {"PIO0_5", 0x34, 0x00, 0x307, 0x00},   {"SCK_LOC", I::kSckLoc, 0x00, 0x3, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(I::register_name(c.offset), c.name);
        EXPECT_EQ(iocon.read(c.offset), c.reset);
        iocon.write(c.offset, 0xFFFFFFFF);
        EXPECT_EQ(iocon.read(c.offset), c.all_ones);
        iocon.write(c.offset, 0);
        EXPECT_EQ(iocon.read(c.offset), c.all_zeros);
        iocon.write(c.offset, 0x2);
        EXPECT_EQ(iocon.read(c.offset) & 7u, 2u);
    }
    EXPECT_FALSE(flags.any());
}

TEST_F(IoconModelTest, ReservedOffsetsAreFlagged) {
    for (std::uint32_t off : {0x04u, 0x18u, 0xB4u, 0x100u}) {
        SCOPED_TRACE(off);
        EXPECT_FALSE(I::is_register(off));
        EXPECT_EQ(iocon.read(off), 0u);
        iocon.write(off, 1);
    }
    // Four offsets with a read and a write each make 8 flags; asking is_register() adds none.
    EXPECT_EQ(flags.count("iocon-reserved"), 8u);
}

TEST(IoconPinsTest, EachPinFindsItsOwnRegister) {
    struct Case {
        int pin;
        std::optional<std::uint32_t> offset;
    };
    // A pin number is 16 * port + bit: 19 is PIO1_3 and 38 is PIO2_6. Numbers without a register,
    // such as 12, 54 or -1, give an empty optional.
    const Case cases[] = {
        {0, 0x0C},  {1, 0x10},  {10, 0x68}, {11, 0x74}, {16, 0x78}, {19, 0x90},
        {24, 0x14}, {27, 0x98}, {38, 0x00}, {43, 0x70}, {48, 0x84}, {51, 0xAC},
        {52, 0x3C}, {53, 0x48}, {54, {}},   {12, {}},   {64, {}},   {-1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(I::offset_of(c.pin), c.offset);
    }
}

using IoconOnBoardTest = BoardTest;

// Out of reset the IOCON block has no clock: writes do not reach it.
TEST_F(IoconOnBoardTest, NeedsItsAhbClock) {
    board.bus.write(0x40044084, 0x1);
    // value() looks into the model directly, so it works even while the bus refuses the access.
    EXPECT_EQ(board.iocon.value(0x84), 0xD0u);
    EXPECT_EQ(board.flags.count("unclocked-access"), 1u);

    // Bit 16 of this word is the IOCON clock. The repeated write of 1 then reads as 0xC1, because
    // bits 6 and 7 are fixed at 1.
    board.bus.write(0x40048080, 0x1485F);
    board.bus.write(0x40044084, 0x1);
    EXPECT_EQ(board.iocon.value(0x84), 0xC1u);
}

}  // namespace

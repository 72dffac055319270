// The LCD controller driver on the board: bring-up, pin order per byte, the SPI restore
// before every byte, positioning, and what reaches the panel.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dev/gfx-hw.hpp"
#include "sim/st7565.hpp"
#include "tests/unit/support/running_board.hpp"

namespace {

using sim::St7565;

// These are the SSP block's control, data and clock-prescale registers. A write to the data
// register starts a byte, so the restore test uses it as the boundary between bytes.
constexpr std::uint32_t kCr0 = 0x40040000;
constexpr std::uint32_t kDr = 0x40040008;
constexpr std::uint32_t kCpsr = 0x40040010;

// Both listeners append to the same list, so pin edges and SPI bytes interleave in the order they
// happened. They are installed in the constructor, before a test calls glcd_hw_init, so the
// bring-up edges are captured too.
class GfxTest : public RunningBoardTest {
protected:
    GfxTest() {
        board.gpio.on_change([this](int pin, bool level) {
            if (pin == St7565::kA0Pin) wire.push_back(level ? "A0=1" : "A0=0");
            if (pin == St7565::kCsPin) wire.push_back(level ? "CS=1" : "CS=0");
            if (pin == St7565::kResetPin) wire.push_back(level ? "RST=1" : "RST=0");
        });
        board.ssp.on_frame([this](const sim::SpiFrame& f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02X", f.mosi);
            wire.push_back(buf);
            periods.push_back(f.period_ns);
        });
    }

    std::string wire_str() const {
        std::string out;
        for (const auto& t : wire) out += (out.empty() ? "" : " ") + t;
        return out;
    }

    std::vector<std::string> wire;  // pin changes and frames, in order
    // One entry per frame, in step with the hex tokens in wire, and including the frames sent
    // during bring-up.
    std::vector<double> periods;
};

TEST_F(GfxTest, BringUpResetsThenSendsTheFifteenCommands) {
    fw::glcd_hw_init();

    const std::vector<std::uint8_t> expected = {0xE2, 0xA3, 0xAF, 0xA0, 0xC8, 0x22, 0x81, 0x32,
                                                0x2F, 0x40, 0xB0, 0x10, 0x00, 0xAF, 0xA4};
    ASSERT_EQ(board.lcd.log().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(board.lcd.log()[i].value, expected[i]);
        EXPECT_FALSE(board.lcd.log()[i].data) << "A0 low";
    }

    ASSERT_EQ(board.lcd.reset_pulses().size(), 1u);
    const auto [fall, rise] = board.lcd.reset_pulses()[0];
    EXPECT_GE(rise - fall, sim::kCyclesPerMs) << "held for mdelay(1)";
    EXPECT_GT(board.lcd.log()[0].time, rise);
    // The pins start driving high (as their pull-ups held them), reset first; the first
    // byte follows the pulse.
    EXPECT_EQ(wire_str().substr(0, 46), "RST=1 CS=1 A0=1 RST=0 RST=1 A0=0 CS=0 E2 CS=1 ");
    for (int pin : {St7565::kA0Pin, St7565::kCsPin, St7565::kResetPin}) {
        EXPECT_TRUE(board.gpio.is_output(pin));
    }

    // The decoded state follows from the bytes above: 0xA3 selects 1/7 bias, 0xC8 reverses the COM
    // scan, 0x2F sets all three power bits (7), 0x22 gives ratio 2, and 0x81 takes the next byte,
    // 0x32, as volume 50.
    const auto& s = board.lcd.settings();
    EXPECT_TRUE(s.display_on && s.bias_1_7 && s.com_reverse && !s.adc_reverse);
    EXPECT_EQ(s.power, 7);
    EXPECT_EQ(s.volume, 50);
    EXPECT_EQ(s.regulator_ratio, 2);
    EXPECT_EQ(s.start_line, 0);
    EXPECT_EQ(s.page, 0);
    EXPECT_EQ(s.column, 0);
    EXPECT_TRUE(board.lcd.visible());
    EXPECT_FALSE(board.flags.any());
}

TEST_F(GfxTest, EveryByteFollowsARestoreOfTheSavedWord) {
    fw::glcd_hw_init();
    fw::glcd_goto(1, 2);
    fw::glcd_write_data(0x3C);

    // Emptied at each data write, so at the next one it holds exactly the register writes made for
    // that byte. Reads are skipped, so status polling does not disturb the comparison.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> since_last;  // SSP writes since a DR write
    int bytes = 0;
    bool init_done = false;
    for (const auto& a : board.bus.log()) {
        // Keeps writes inside the SSP block's 16 KB window; GPIO writes for A0 and CS also appear
        // in the bus log.
        if (!a.write || a.addr < 0x40040000 || a.addr >= 0x40044000) continue;
        if (a.addr == 0x40040004) {  // CR1: the end of spi_init
            init_done = true;
            since_last.clear();
            continue;
        }
        // Setup writes made before CR1 belong to spi_init, not to a per-byte restore.
        if (!init_done) continue;
        if (a.addr == kDr) {
            SCOPED_TRACE(bytes);
            EXPECT_EQ(since_last, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                      {kCr0, 0xC7}, {kCpsr, 4}}));
            since_last.clear();
            ++bytes;
        } else {
            since_last.push_back({a.addr, a.value});
        }
    }
    // Fifteen bring-up commands, three from glcd_goto and one data byte make 19.
    EXPECT_EQ(bytes, 15 + 3 + 1);
    // CR0 0xC7 has a zero clock-rate field, so the prescaler of 4 alone divides the SSP clock: 72
    // MHz / 4 = 18 MHz, about 55.6 ns per bit.
    for (double p : periods) EXPECT_NEAR(p, 1e9 / 18e6, 1e-6) << "18 MHz after every restore";
}

TEST_F(GfxTest, CommandSetsA0BeforeSelectingDataAfter) {
    fw::glcd_hw_init();
    wire.clear();
    // Data and commands alternate because the listener reports level changes, not writes: two data
    // bytes in a row would show no second A0=1. Bring-up ends with a command, leaving A0 low, so
    // the first data byte shows its edge.
    fw::glcd_write_data(0x55);
    fw::glcd_write_cmd(0xAA);
    fw::glcd_write_data(0x0F);
    EXPECT_EQ(wire_str(),
              "CS=0 A0=1 55 CS=1 "
              "A0=0 CS=0 AA CS=1 "
              "CS=0 A0=1 0F CS=1");
    EXPECT_EQ(board.lcd.commands().back(), 0xAA);
    EXPECT_EQ(board.lcd.data(), (std::vector<std::uint8_t>{0x55, 0x0F}));
}

// The page goes out as 0xB0 + page, then the column's low nibble, then 0x10 + its high nibble.
// Column 120 is 0x78, giving 0x08 and 0x17.
TEST_F(GfxTest, GotoSendsPageThenColumnLowThenHigh) {
    fw::glcd_hw_init();
    struct Case {
        std::uint8_t page, column;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {0, 0, {0xB0, 0x00, 0x10}},
        {7, 127, {0xB7, 0x0F, 0x17}},
        {3, 120, {0xB3, 0x08, 0x17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.page) << "," << int(c.column));
        // Drops the bring-up commands and the previous case's bytes, so the comparison sees one
        // glcd_goto.
        board.lcd.clear_log();
        fw::glcd_goto(c.page, c.column);
        EXPECT_EQ(board.lcd.commands(), c.bytes);
        EXPECT_EQ(board.lcd.settings().page, c.page);
        EXPECT_EQ(board.lcd.settings().column, c.column);
    }
}

TEST_F(GfxTest, DataBytesReachThePanelUpright) {
    fw::glcd_hw_init();
    fw::glcd_goto(2, 8);
    fw::glcd_write_data(0xFF);
    fw::glcd_write_data(0x01);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 128; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            // A page is eight rows, so page 2 covers y 16 to 23. 0xFF fills that strip at x = 8;
            // the column then advances by itself, and 0x01 lights the top row of the strip at x =
            // 9, since bit 0 is uppermost. Checking the whole panel also catches stray pixels.
            const bool lit = (x == 8 && y >= 16 && y < 24) || (x == 9 && y == 16);
            ASSERT_EQ(board.lcd.pixel(x, y), lit);
        }
    }
}

}  // namespace

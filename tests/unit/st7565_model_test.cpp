// The ST7565 model on its own: the command decoder, display RAM addressing, the panel's
// orientation and the flags for bytes the controller would not take.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "sim/st7565.hpp"

namespace {

using sim::St7565;

// Drives a simulated ST7565 with pin changes and SPI frames, then checks the decoded settings,
// display RAM, visible pixels, log and flags. The cmd and data helpers set the A0 line and deliver
// frames to the controller that dev points at, and go and bring_up are built on cmd. Each frame
// moves the shared clock on by its own length, so pin edges and frames can be compared in time.
// Bytes are taken only while chip select is low and reset is high, so tests that move those lines
// must put them back before sending more.
class St7565Test : public ::testing::Test {
protected:
    St7565Test() { select(); }

    void select() { dev->pin_changed(St7565::kCsPin, false); }

    sim::SpiFrame frame(std::uint8_t b) {
        sim::SpiFrame f;
        f.time = clock.now();
        f.bits = 8;
        f.cpol = f.cpha = true;
        f.period_ns = 1e9 * 4 / 72e6;  // 18 MHz
        f.mosi = b;
        // Eight bits at four 72 MHz cycles each make 32 cycles, which matches period_ns. The start
        // time is read before this step and the end after it.
        clock.advance(32);
        f.end = clock.now();
        return f;
    }
    void send(bool data, std::initializer_list<std::uint8_t> bytes) {
        // A0 is set once for the whole list and stays at that level afterwards: low for commands,
        // high for display data.
        dev->pin_changed(St7565::kA0Pin, data);
        for (std::uint8_t b : bytes) dev->on_frame(frame(b));
    }
    void cmd(std::initializer_list<std::uint8_t> bytes) { send(false, bytes); }
    void data(std::initializer_list<std::uint8_t> bytes) { send(true, bytes); }

    // The firmware's settings: powered, on, ADC normal, COM reversed, start line 0.
    void bring_up() { cmd({0xE2, 0xA3, 0xAF, 0xA0, 0xC8, 0x22, 0x81, 0x32, 0x2F, 0x40}); }
    void go(std::uint8_t page, std::uint8_t column) {
        // The column goes out as two nibbles, the lower first: go(2, 129) sends 0xB2, 0x01, 0x18.
        // The page is not masked, so it must be 0 to 8; 0xB9 is already an unknown command.
        cmd({static_cast<std::uint8_t>(0xB0 | page), static_cast<std::uint8_t>(column & 0x0F),
             static_cast<std::uint8_t>(0x10 | (column >> 4))});
    }
    int lit_pixels() const {
        int n = 0;
        for (int y = 0; y < St7565::kHeight; ++y) {
            for (int x = 0; x < St7565::kWidth; ++x) n += dev->pixel(x, y);
        }
        return n;
    }

    sim::Clock clock;
    sim::Flags flags;
    // Members are built in declaration order, so clock and flags must stay above the controller
    // that is built from them.
    St7565 lcd{clock, flags};
    St7565* dev = &lcd;  // the controller the helpers talk to
};

TEST_F(St7565Test, CommandDecoder) {
    using S = St7565::Settings;
    struct Case {
        const char* name;
        // The list only refers to its bytes. They live as long as the cases array because Case is
        // an aggregate; a constructor taking the list would leave it dangling.
        std::initializer_list<std::uint8_t> bytes;
        std::function<bool(const S&)> holds;
    };
    // Cases that clear a setting set it first, so they cannot pass on the default alone. The
    // column is joined from its halves: 0x18 and 0x03 give 0x83, or 131, while 0x17, 0x0F, 0x02 go
    // through 0x7F to 0x72. The volume keeps six bits, so 0xAF is stored as 0x2F.
    const Case cases[] = {
        {"display on", {0xAF}, [](const S& s) { return s.display_on; }},
        {"display off", {0xAF, 0xAE}, [](const S& s) { return !s.display_on; }},
        {"start line", {0x40 | 37}, [](const S& s) { return s.start_line == 37; }},
        {"last start line", {0x7F}, [](const S& s) { return s.start_line == 63; }},
        {"page", {0xB3}, [](const S& s) { return s.page == 3; }},
        {"icon page", {0xB8}, [](const S& s) { return s.page == 8; }},
        {"column, both halves", {0x18, 0x03}, [](const S& s) { return s.column == 131; }},
        {"column, lower half keeps the upper",
         {0x17, 0x0F, 0x02},
         [](const S& s) { return s.column == 0x72; }},
        {"ADC reverse", {0xA1}, [](const S& s) { return s.adc_reverse; }},
        {"ADC normal", {0xA1, 0xA0}, [](const S& s) { return !s.adc_reverse; }},
        {"COM reverse", {0xC8}, [](const S& s) { return s.com_reverse; }},
        {"COM mode is bit 3 only", {0xC8, 0xC7}, [](const S& s) { return !s.com_reverse; }},
        {"reverse display", {0xA7}, [](const S& s) { return s.inverse; }},
        {"normal display", {0xA7, 0xA6}, [](const S& s) { return !s.inverse; }},
        {"all points on", {0xA5}, [](const S& s) { return s.all_points_on; }},
        {"all points off", {0xA5, 0xA4}, [](const S& s) { return !s.all_points_on; }},
        {"bias 1/7", {0xA3}, [](const S& s) { return s.bias_1_7; }},
        {"bias 1/9", {0xA3, 0xA2}, [](const S& s) { return !s.bias_1_7; }},
        {"power: all three", {0x2F}, [](const S& s) { return s.power == 7; }},
        {"power: regulator and follower", {0x2B}, [](const S& s) { return s.power == 3; }},
        {"regulator ratio", {0x22}, [](const S& s) { return s.regulator_ratio == 2; }},
        {"electronic volume", {0x81, 0x32}, [](const S& s) { return s.volume == 50; }},
        {"the volume byte is taken whatever it looks like",
         {0x81, 0xAF},
         [](const S& s) { return s.volume == 0x2F && !s.display_on; }},
        {"static indicator on with its register",
         {0xAD, 0x02},
         [](const S& s) { return s.static_indicator && s.static_register == 2; }},
        {"static indicator off",
         {0xAD, 0x01, 0xAC},
         [](const S& s) { return !s.static_indicator; }},
        {"booster ratio", {0xF8, 0x01}, [](const S& s) { return s.booster_ratio == 1; }},
        {"NOP", {0xE3}, [](const S& s) { return s == S{}; }},
        {"reset command: addresses, COM, ratio, volume back; display, ADC, bias, power kept",
         {0xAF, 0xA1, 0xA3, 0x2F, 0x45, 0xB2, 0x13, 0xC8, 0x21, 0x81, 0x10, 0xE2},
         [](const S& s) {
             // Before 0xE2 the start line is 5, the page 2, the column 0x30, the ratio 1 and the
             // volume 16, so each value that goes back to its default has really moved.
             return s.display_on && s.adc_reverse && s.bias_1_7 && s.power == 7 &&
                    s.start_line == 0 && s.page == 0 && s.column == 0 && !s.com_reverse &&
                    s.regulator_ratio == 4 && s.volume == 32;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pulse on the reset line gives each case default settings, so nothing carries over from
        // the case before.
        lcd.pin_changed(St7565::kResetPin, false);
        lcd.pin_changed(St7565::kResetPin, true);
        cmd(c.bytes);
        EXPECT_TRUE(c.holds(lcd.settings()));
    }
    EXPECT_FALSE(flags.any());

    cmd({0xB9});
    EXPECT_EQ(flags.count("lcd-unknown-command"), 1u);
    // The last case ended with the reset command, which left page 0; the refused byte must not
    // change it to 9.
    EXPECT_EQ(lcd.settings().page, 0);
    cmd({0xF0});
    EXPECT_EQ(flags.count("lcd-test-command"), 1u);
}

TEST_F(St7565Test, ColumnMovesOnAfterEachDataByteAndStopsAt131) {
    go(2, 129);
    // The bytes go to 129, 130 and 131, and the fourth overwrites 0x03 on 131.
    data({0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(lcd.ram(2, 129), 0x01);
    EXPECT_EQ(lcd.ram(2, 130), 0x02);
    EXPECT_EQ(lcd.ram(2, 131), 0x04) << "no wrap: the last bytes land on 131";
    EXPECT_EQ(lcd.ram(3, 0), 0x00) << "no page step";
    EXPECT_EQ(lcd.settings().column, 131);
    EXPECT_EQ(lcd.settings().page, 2);

    // Read-modify-write: End puts the column back where it began.
    go(4, 10);
    cmd({0xE0});
    data({0xAA, 0xBB});
    cmd({0xEE});
    EXPECT_EQ(lcd.settings().column, 10);
    // The second byte on column 11 shows that writes still advanced the column, so the 10 above
    // was restored and not merely never left.
    EXPECT_EQ(lcd.ram(4, 11), 0xBB);
}

TEST_F(St7565Test, ResetLineRestoresDefaultsAndKeepsDisplayRam) {
    bring_up();
    go(0, 0);
    data({0x81});
    lcd.pin_changed(St7565::kResetPin, false);
    EXPECT_TRUE(lcd.in_reset());
    EXPECT_EQ(lcd.settings(), St7565::Settings{});
    // RAM still holds two set bits here, so the dark panel comes from the reset state and not from
    // cleared memory.
    EXPECT_EQ(lit_pixels(), 0);
    clock.advance(100);
    lcd.pin_changed(St7565::kResetPin, true);
    EXPECT_EQ(lcd.ram(0, 0), 0x81);
    ASSERT_EQ(lcd.reset_pulses().size(), 1u);
    // Each pulse is a pair of times, fall then rise. No frame is sent in between, so the length is
    // exactly the 100 cycles advanced above.
    EXPECT_EQ(lcd.reset_pulses()[0].second - lcd.reset_pulses()[0].first, 100u);
}

// The glass sits with SEG0 on the left and COM63 on top, so the firmware's settings give
// page 0 at the top, bit 0 uppermost, column 0 on the left.
TEST_F(St7565Test, PanelOrientation) {
    struct Case {
        const char* name;
        std::initializer_list<std::uint8_t> settings;
        std::uint8_t page, column, byte;
        int x, y;
    };
    const Case cases[] = {
        {"top left", {}, 0, 0, 0x01, 0, 0},
        {"bottom right", {}, 7, 127, 0x80, 127, 63},
        {"inside a page", {}, 1, 5, 0x04, 5, 10},
        {"COM normal turns the picture upside down", {0xC0}, 0, 0, 0x01, 0, 63},
        {"ADC reverse mirrors it", {0xA1}, 0, 131, 0x01, 0, 0},
        {"ADC reverse: column 4 on the right edge", {0xA1}, 0, 4, 0x01, 127, 0},
        {"start line 8 scrolls line 8 to the top", {0x48}, 1, 0, 0x01, 0, 0},
        {"start line 8 puts line 0 lower", {0x48}, 0, 0, 0x01, 0, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller starts with zeroed RAM, so exactly one pixel can be lit. It needs its
        // own select, since the fixture's constructor selected only lcd.
        St7565 fresh(clock, flags);
        dev = &fresh;
        select();
        bring_up();
        cmd(c.settings);
        go(c.page, c.column);
        data({c.byte});
        EXPECT_TRUE(fresh.pixel(c.x, c.y));
        EXPECT_EQ(lit_pixels(), 1);
        // The local controller is destroyed at the end of this pass, so dev must not keep pointing
        // at it.
        dev = &lcd;
    }
}

TEST_F(St7565Test, WhatThePanelShows) {
    struct Case {
        const char* name;
        std::initializer_list<std::uint8_t> settings;
        int lit;
    };
    const Case cases[] = {
        {"RAM as written", {}, 8},         {"display off", {0xAE}, 0},
        {"follower off", {0x2E}, 0},       {"all points on", {0xA5}, 128 * 64},
        {"reverse", {0xA7}, 128 * 64 - 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bring_up();
        // bring_up sends neither of these, so all points on or reverse from an earlier case is
        // cancelled here.
        cmd({0xA4, 0xA6});
        go(3, 3);
        // Every case writes the same RAM byte, so the picture stays at eight lit pixels however
        // many cases have run.
        data({0xFF});
        cmd(c.settings);
        EXPECT_EQ(lit_pixels(), c.lit);
    }
}

TEST_F(St7565Test, FlagsBytesItWouldNotTake) {
    struct Case {
        const char* name;
        // Runs after the frame is built and before it is delivered, so a case can alter the frame
        // or move a pin.
        std::function<void(sim::SpiFrame&)> change;
        // Null means that no flag may be raised. A flag does not imply refusal: the 40 ns clock is
        // flagged, yet its byte is taken.
        const char* flag;
        bool taken;
    };
    const Case cases[] = {
        {"in reset", [&](sim::SpiFrame&) { lcd.pin_changed(St7565::kResetPin, false); },
         "lcd-byte-in-reset", false},
        {"chip select high", [&](sim::SpiFrame&) { lcd.pin_changed(St7565::kCsPin, true); },
         "lcd-byte-cs-high", false},
        {"chip select fell during the frame",
         [&](sim::SpiFrame& f) {
             // The clock already stands at the frame's end, so the line falls after the frame
             // began. Chip select is low on delivery, but the byte must still be refused.
             lcd.pin_changed(St7565::kCsPin, true);
             f.time -= 1;
             lcd.pin_changed(St7565::kCsPin, false);
         },
         "lcd-byte-cs-high", false},
        {"mode 0: its bits are on rising edges too",
         [](sim::SpiFrame& f) { f.cpol = f.cpha = false; }, nullptr, true},
        {"mode 1", [](sim::SpiFrame& f) { f.cpol = false; }, "lcd-frame-format", false},
        {"9-bit frame", [](sim::SpiFrame& f) { f.bits = 9; }, "lcd-frame-format", false},
        {"TI frame", [](sim::SpiFrame& f) { f.frame_format = 1; }, "lcd-frame-format", false},
        {"40 ns clock", [](sim::SpiFrame& f) { f.period_ns = 40; }, "lcd-sck-too-fast", true},
        {"18 MHz mode 3 is fine", [](sim::SpiFrame&) {}, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flags.clear();
        // Undoes the pin changes of earlier cases; the reset case leaves this line low.
        lcd.pin_changed(St7565::kResetPin, true);
        select();
        lcd.clear_log();
        lcd.pin_changed(St7565::kA0Pin, false);
        sim::SpiFrame f = frame(0xAF);
        c.change(f);
        lcd.on_frame(f);
        if (c.flag) {
            EXPECT_EQ(flags.count(c.flag), 1u);
            // With the count above, this proves that the expected flag is the only one.
            EXPECT_EQ(flags.entries().size(), 1u);
        } else {
            EXPECT_FALSE(flags.any());
        }
        EXPECT_EQ(lcd.log().size(), c.taken ? 1u : 0u);
    }
}

TEST_F(St7565Test, LogsCommandsAndDataApart) {
    cmd({0xB1, 0x00});
    data({0x11, 0x22});
    cmd({0xAF});
    EXPECT_EQ(lcd.commands(), (std::vector<std::uint8_t>{0xB1, 0x00, 0xAF}));
    EXPECT_EQ(lcd.data(), (std::vector<std::uint8_t>{0x11, 0x22}));
    EXPECT_EQ(lcd.log().size(), 5u);
    // Index 2 is 0x11, the first byte after the two commands, so the log keeps arrival order
    // across both kinds.
    EXPECT_TRUE(lcd.log()[2].data);
}

// The virtual board keeps no log; the count and the last byte are what a debugger's
// "next LCD byte" stops on, and a byte the controller refused is not one.
TEST_F(St7565Test, CountsTheBytesTakenWithoutTheLog) {
    lcd.set_logging(false);
    cmd({0xB1});
    data({0x5A});
    EXPECT_EQ(lcd.taken(), 2u);
    EXPECT_TRUE(lcd.last().data);
    EXPECT_EQ(lcd.last().value, 0x5A);
    lcd.pin_changed(St7565::kCsPin, true);
    cmd({0xAF});
    EXPECT_EQ(lcd.taken(), 2u);
    EXPECT_EQ(lcd.last().value, 0x5A);
    EXPECT_TRUE(lcd.log().empty());
}

}  // namespace

namespace {

// Flattens RAM page by page, including the columns beyond the glass, so whole memories can be
// compared.
std::vector<std::uint8_t> ram_of(const St7565& lcd) {
    std::vector<std::uint8_t> out;
    for (int p = 0; p < St7565::kPages; ++p)
        for (int c = 0; c < St7565::kColumns; ++c) out.push_back(lcd.ram(p, c));
    return out;
}

}  // namespace

// Display RAM powers up arbitrary: the same bytes for one seed, others for another, and
// not a blank screen in disguise. A reset leaves RAM alone, as on the part.
TEST(St7565PowerUp, ContentsFollowTheSeedAndSurviveAReset) {
    sim::Clock clock;
    sim::Flags flags;
    St7565 a{clock, flags}, b{clock, flags}, c{clock, flags};
    // RAM is all zero until power_up_contents is called; the pixel counts in the tests above rely
    // on that.
    EXPECT_EQ(ram_of(a), std::vector<std::uint8_t>(St7565::kPages * St7565::kColumns, 0));
    a.power_up_contents(1);
    b.power_up_contents(1);
    c.power_up_contents(2);
    EXPECT_EQ(ram_of(a), ram_of(b));
    EXPECT_NE(ram_of(a), ram_of(c));
    const std::vector<std::uint8_t> bytes = ram_of(a);
    int lit = 0;
    for (std::uint8_t v : bytes) lit += __builtin_popcount(v);
    // Random bytes average four set bits, so the total must lie between three and five per byte.
    EXPECT_GT(lit, int(bytes.size()) * 3);  // about half the pixels of 8 a byte
    EXPECT_LT(lit, int(bytes.size()) * 5);
    a.pin_changed(St7565::kResetPin, false);
    a.pin_changed(St7565::kResetPin, true);
    // Compared with the copy taken before the reset pulse, so a single changed byte would fail.
    EXPECT_EQ(ram_of(a), bytes);
}

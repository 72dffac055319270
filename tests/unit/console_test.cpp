#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/board-opt.hpp"
#include "chip/cpu.hpp"
#include "chip/systick.hpp"
#include "sim/st7565.hpp"
#include "tests/unit/support/board_fixture.hpp"
#include "tests/unit/support/cell_picture.hpp"
#include "tests/unit/support/cpu_time.hpp"
#include "tests/unit/support/poll_list.hpp"
#include "text/lcd-gfx.hpp"
#include "text/tiny-stdio.hpp"
#include "time/event.hpp"
#include "time/timer.hpp"

namespace {

constexpr int kRows = 4;
constexpr int kCols = 16;

// What the panel should show: four rows of character codes (short rows are padded with
// spaces) and the cell that carries the cursor bar, if any.
struct Screen {
    std::array<std::string, kRows> rows;
    std::pair<int, int> cursor;
    bool bar = true;
};

class ConsoleTest : public BoardTest {
protected:
    ConsoleTest() {
        pass_time_per_access(board);  // the SSP status waits need model time to pass
        fw::cpu_init();
        fw::lcd_init();
    }

    void TearDown() override {
        for (const auto& [kind, e] : board.flags.entries()) {
            ADD_FAILURE() << "model flag " << kind << " x" << e.count << ": " << e.first_detail;
        }
    }

    static void put(std::string_view text) {
        for (char ch : text) fw::lcd_putc(static_cast<std::uint8_t>(ch));
    }

    // Cell (r, c) of the panel's picture, drawn as the helper draws a glyph.
    std::string cell(int r, int c) const {
        return cell_picture::render([&](int half, int x) {
            std::uint8_t b = 0;
            for (int n = 0; n < 8; ++n) {
                if (board.lcd.pixel(8 * c + x, 16 * r + 8 * half + n)) b |= 1u << n;
            }
            return b;
        });
    }

    // Every cell of the picture against its glyph, so one check covers the whole panel.
    void expect_screen(const Screen& s) const {
        ASSERT_TRUE(board.lcd.visible());
        for (int r = 0; r < kRows; ++r) {
            std::string row = s.rows[r];
            row.resize(kCols, ' ');
            for (int c = 0; c < kCols; ++c) {
                const auto code = static_cast<std::uint8_t>(row[c]);
                const bool bar = s.bar && s.cursor == std::pair{r, c};
                EXPECT_EQ(cell(r, c), cell_picture::glyph(code, bar))
                    << "cell (" << r << ", " << c << ") should show code " << int(code)
                    << (bar ? " under the cursor bar" : "");
            }
        }
    }

    // The console's blink timer, found through the poll list: an entry added now is
    // linked in front of the newest one, which is the timer lcd_init registered.
    static fw::event_xpoll* blink_entry() { return poll_list_entries(1).at(0); }
};

TEST_F(ConsoleTest, AfterInitOnlyTheCursorBarIsLit) {
    ASSERT_TRUE(board.lcd.visible());
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < sim::St7565::kHeight; ++y) {
        for (int x = 0; x < sim::St7565::kWidth; ++x) {
            if (board.lcd.pixel(x, y)) lit.emplace_back(x, y);
        }
    }
    std::vector<std::pair<int, int>> bar;
    for (int y = 0; y < 16; ++y) bar.emplace_back(0, y);
    EXPECT_EQ(lit, bar);
}

struct TextCase {
    const char* name;
    std::string input;
    Screen screen;
};

std::ostream& operator<<(std::ostream& os, const TextCase& tc) { return os << tc.name; }

std::string test_name(const ::testing::TestParamInfo<TextCase>& info) {
    std::string out;
    for (const char* p = info.param.name; *p != 0; ++p) {
        out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return out;
}

class ConsoleText : public ConsoleTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ConsoleText, ShowsTheTextWithTheCursorWhereItEnds) {
    put(GetParam().input);
    expect_screen(GetParam().screen);
}

const std::string kRow3Full(16, 'd');
const std::string kOddCodes(
    "A\0\x08\x1B\xC8"
    "B",
    6);

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleText,
    ::testing::Values(
        TextCase{"letters then line feed", "Hi\n", {{"Hi"}, {1, 0}}},
        TextCase{
            "16th character wraps at once", "ABCDEFGHIJKLMNOP", {{"ABCDEFGHIJKLMNOP"}, {1, 0}}},
        TextCase{"line feed after a wrap leaves a blank row",
                 "ABCDEFGHIJKLMNOP\n",
                 {{"ABCDEFGHIJKLMNOP"}, {2, 0}}},
        TextCase{"16th character on row 3 scrolls",
                 "a\nb\nc\n" + kRow3Full,
                 {{"b", "c", kRow3Full, ""}, {3, 0}}},
        TextCase{"line feed on row 3 scrolls", "a\nb\nc\nd\n", {{"b", "c", "d", ""}, {3, 0}}},
        TextCase{"carriage return overwrites the row start", "Hello\rJe", {{"Jello"}, {0, 2}}},
        TextCase{"tab at column 14 wraps",
                 "ABCDEFGHIJKLMNO\rabcdefghijklmn\t",
                 {{"abcdefghijklmn  "}, {1, 2}}},
        TextCase{"tab at column 14 of row 3 scrolls",
                 "a\nb\nc\nabcdefghijklmn\t",
                 {{"b", "c", "abcdefghijklmn", ""}, {3, 2}}},
        TextCase{"tab has no stops", "ab\t", {{"ab"}, {0, 6}}},
        TextCase{"nul backspace escape and 200 are glyphs", kOddCodes, {{kOddCodes}, {0, 6}}},
        // The application's message: 15 characters, 16, or 17 with a three-digit count.
        TextCase{"reboot message one digit", "Reboot Count: 7\n", {{"Reboot Count: 7"}, {1, 0}}},
        TextCase{"reboot message two digits", "Reboot Count: 42\n", {{"Reboot Count: 42"}, {2, 0}}},
        TextCase{"reboot message three digits",
                 "Reboot Count: 255\n",
                 {{"Reboot Count: 25", "5"}, {2, 0}}}),
    test_name);

// The message on its real road: printf, putchar and the output hook into the console.
TEST_F(ConsoleTest, PrintfReachesThePanelThroughTheOutputHook) {
    fw::board_stdout(fw::lcd_putc);
    fw::printf("Reboot Count: %d\n", 255);
    expect_screen({{"Reboot Count: 25", "5"}, {2, 0}});
}

TEST_F(ConsoleTest, BlinkTimerIsArmedForOneSecondAndRegistered) {
    fw::event_xpoll* entry = blink_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->arg, entry)
        << "a timer's argument is the timer, whose first field is its entry";
    ASSERT_NE(entry->check, nullptr);
    ASSERT_NE(entry->callback, nullptr);
    // Due 1000 ms after arming: expired only once the counter has passed that tick.
    for (int ms = 0; ms < 1000; ++ms) fw::systick_interrupt();
    EXPECT_FALSE(entry->check(entry->arg));
    fw::systick_interrupt();
    EXPECT_TRUE(entry->check(entry->arg));
}

TEST_F(ConsoleTest, BlinkStepsClearAndRedrawTheBar) {
    put("\nxyzA\rxyz");  // cursor on the A at (1, 3)
    const Screen text{{"", "xyzA"}, {1, 3}};
    expect_screen(text);

    fw::event_xpoll* entry = blink_entry();
    ASSERT_NE(entry, nullptr);
    auto* t = reinterpret_cast<fw::timer*>(entry);
    using Byte = sim::St7565::Byte;
    auto sent = [&] {
        std::vector<std::pair<bool, int>> out;
        for (const Byte& b : board.lcd.log()) out.emplace_back(b.data, b.value);
        return out;
    };
    // Pages 2 and 3 at column 24, one byte each.
    auto bar_column = [](int upper, int lower) {
        return std::vector<std::pair<bool, int>>{{false, 0xB2}, {false, 0x08}, {false, 0x11},
                                                 {true, upper}, {false, 0xB3}, {false, 0x08},
                                                 {false, 0x11}, {true, lower}};
    };

    board.lcd.clear_log();
    entry->callback(entry->arg);
    EXPECT_EQ(sent(), bar_column(0xE0, 0x0F)) << "the first step puts back A's left column";
    expect_screen({text.rows, text.cursor, false});
    EXPECT_EQ(t->expiry, fw::systick_get_ticks() + 1000);

    board.lcd.clear_log();
    entry->callback(entry->arg);
    EXPECT_EQ(sent(), bar_column(0xFF, 0xFF)) << "the second step draws the bar";
    expect_screen(text);
}

TEST_F(ConsoleTest, EveryCharacterCostsOneFullRepaint) {
    const std::pair<const char*, char> cases[] = {
        {"letter", 'x'}, {"line feed", '\n'}, {"carriage return", '\r'}, {"tab", '\t'}};
    for (const auto& [name, ch] : cases) {
        SCOPED_TRACE(name);
        board.lcd.clear_log();
        fw::lcd_putc(static_cast<std::uint8_t>(ch));
        // 8 page positions and 8 x 128 glyph bytes, then the bar: 2 positions, 2 bytes.
        EXPECT_EQ(board.lcd.log().size(), 1056u);
        EXPECT_EQ(board.lcd.commands().size(), 30u);
        EXPECT_EQ(board.lcd.data().size(), 1026u);
    }
}

}  // namespace

/*
 * Checks the small printf through its two outputs, the character hook and the form that stores
 * into a buffer. One case table drives both, so text and count must agree between them. Later
 * tests cover argument order, 8-bit characters and the order of emission. The board tests then
 * follow characters through the hook as it is missing, installed, replaced and silenced. The hooks
 * are plain functions, so what they receive is kept in namespace-level vectors that the fixtures
 * clear.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/board-opt.hpp"
#include "tests/unit/support/board_fixture.hpp"
#include "text/tiny-stdio.hpp"

namespace fw {
// The stored form, reachable on the host build only (text/tiny-stdio.cpp).
int tiny_stdio_print_to(char** out, const char* format, ...);
}  // namespace fw

namespace {

// Every character the hook received, one entry per call.
std::vector<std::uint8_t> received;
void record(std::uint8_t c) { received.push_back(c); }

std::vector<std::uint8_t> second_received;
void record_second(std::uint8_t c) { second_received.push_back(c); }

std::string text(const std::vector<std::uint8_t>& chars) {
    return std::string(chars.begin(), chars.end());
}

// Starts each test with an empty record and the recording hook installed.
class PrintfTest : public ::testing::Test {
protected:
    PrintfTest() {
        received.clear();
        fw::board_stdout(record);
    }
};

// One printf argument of the type its conversion reads (or none).
struct Arg {
    enum Kind { kNone, kInt, kString } kind;
    int i;
    const char* s;
};
constexpr Arg kNoArg{Arg::kNone, 0, nullptr};
constexpr Arg I(int i) { return {Arg::kInt, i, nullptr}; }
constexpr Arg S(const char* s) { return {Arg::kString, 0, s}; }

// A variadic call must pass the type the conversion will read, so the tagged argument is unpacked
// here, with one call for each type.
int call_printf(const char* format, Arg arg) {
    switch (arg.kind) {
        case Arg::kInt:
            return fw::printf(format, arg.i);
        case Arg::kString:
            return fw::printf(format, arg.s);
        case Arg::kNone:
            break;
    }
    return fw::printf(format);
}

struct Case {
    const char* format;
    Arg arg;
    const char* output;
    int count;
};

// An unknown conversion character is dropped and takes no argument, and the text after it prints
// as usual. "%ld" drops the l and prints "d", "%.2d" prints "2d", and in "%0-5d" the minus after
// the zero ends the conversion and leaves "5d". Zero fill also applies on the right, so "%-05d" of
// -42 gives "-4200". "%c" of 321 keeps 321 - 256 = 65, which is "A". The smallest int is written
// as a subtraction because 2147483648 does not fit an int.
const Case kCases[] = {
    // integers, zero and the sign against the fill
    {"%d", I(42), "42", 2},
    {"%d", I(0), "0", 1},
    {"%05d", I(0), "00000", 5},
    {"%-5d", I(0), "0    ", 5},
    {"%d", I(-42), "-42", 3},
    {"%5d", I(-42), "  -42", 5},
    {"%05d", I(-42), "-0042", 5},
    {"%-5d", I(-42), "-42  ", 5},
    {"%-05d", I(-42), "-4200", 5},
    {"%-05d", I(42), "42000", 5},
    {"%02d", I(-123), "-123", 4},
    {"%0d", I(-5), "-5", 2},
    {"%010d", I(-7), "-000000007", 10},
    {"%00005d", I(7), "00007", 5},
    {"%10d", I(1234567890), "1234567890", 10},
    {"%d", I(-2147483647 - 1), "-2147483648", 11},
    {"%d", I(2147483647), "2147483647", 10},
    // the unsigned conversions print the two's-complement word
    {"%u", I(-1), "4294967295", 10},
    {"%u", I(-2147483647 - 1), "2147483648", 10},
    {"%x", I(-1), "ffffffff", 8},
    {"%5x", I(-42), "ffffffd6", 8},
    {"%x", I(255), "ff", 2},
    {"%X", I(255), "FF", 2},
    {"%X", I(0x1A2B3C4D), "1A2B3C4D", 8},
    {"%x", I(static_cast<int>(0x9ABCDEF0u)), "9abcdef0", 8},
    {"%08x", I(291), "00000123", 8},
    {"%x", I(0), "0", 1},
    // strings: never cut, zero fill applies to them too
    {"%s", S(nullptr), "(null)", 6},
    {"%8s", S(nullptr), "  (null)", 8},
    {"%2s", S("hello"), "hello", 5},
    {"%5s", S("hello"), "hello", 5},
    {"%05s", S("ab"), "000ab", 5},
    {"%-6s", S("ab"), "ab    ", 6},
    {"%-06s", S("ab"), "ab0000", 6},
    {"%0s", S("ab"), "ab", 2},
    {"%s", S(""), "", 0},
    {"%3s", S(""), "   ", 3},
    // characters: the low 8 bits, a zero character is an empty string
    {"%c", I(65), "A", 1},
    {"%c", I(321), "A", 1},
    {"%3c", I(65), "  A", 3},
    {"%-3c", I(65), "A  ", 3},
    {"%03c", I(65), "00A", 3},
    {"%c", I(0), "", 0},
    {"%3c", I(0), "   ", 3},
    // escapes, unknown conversions and formats that end early
    {"%%", kNoArg, "%", 1},
    {"100%%!", kNoArg, "100%!", 5},
    {"%5%", kNoArg, "", 0},
    {"%-%", kNoArg, "", 0},
    {"a%qb", kNoArg, "ab", 2},
    {"%ld", I(5), "d", 1},
    {"%.2d", I(5), "2d", 2},
    {"%0-5d", I(42), "5d", 2},
    {"%i", I(3), "", 0},
    {"abc%", kNoArg, "abc", 3},
    {"abc%05", kNoArg, "abc", 3},
    {"abc%-", kNoArg, "abc", 3},
    {"", kNoArg, "", 0},
    {"Reboot Count: %d\n", I(255), "Reboot Count: 255\n", 18},
};

TEST_F(PrintfTest, FormatsEachCase) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("format '") + c.format + "'");
        received.clear();
        const int count = call_printf(c.format, c.arg);
        EXPECT_EQ(text(received), c.output);
        // The count is the number of characters sent, fill and sign included.
        EXPECT_EQ(count, c.count);
    }
}

TEST_F(PrintfTest, StoredFormGivesTheSameTextAndCount) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("format '") + c.format + "'");
        char buffer[32];
        // A known fill makes a stray write visible. The longest output has 18 characters, so the
        // zero and the guard byte after it fit into 32.
        std::memset(buffer, 0x55, sizeof buffer);
        char* p = buffer;
        int count = 0;
        switch (c.arg.kind) {
            case Arg::kInt:
                count = fw::tiny_stdio_print_to(&p, c.format, c.arg.i);
                break;
            case Arg::kString:
                count = fw::tiny_stdio_print_to(&p, c.format, c.arg.s);
                break;
            case Arg::kNone:
                count = fw::tiny_stdio_print_to(&p, c.format);
                break;
        }
        const std::size_t length = std::strlen(c.output);
        // The length is taken from the moved pointer, so this checks where it stopped as well as
        // the text.
        EXPECT_EQ(std::string(buffer, p - buffer), c.output);
        EXPECT_EQ(*p, '\0');
        EXPECT_EQ(buffer[length + 1], 0x55) << "wrote past the terminating zero";
        EXPECT_EQ(count, c.count);
    }
    EXPECT_TRUE(received.empty()) << "the stored form must not reach putchar";
}

TEST_F(PrintfTest, StoredFormLeavesPointerOnTheTerminatingZero) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    char* p = buffer;
    EXPECT_EQ(fw::tiny_stdio_print_to(&p, "ab%d", 7), 3);
    EXPECT_EQ(p, buffer + 3);
    // Comparing all 8 bytes also covers the zero and the untouched bytes behind it.
    EXPECT_EQ(std::memcmp(buffer, "ab7\0xxxx", 8), 0);

    // A second call continues at the zero, overwriting it.
    EXPECT_EQ(fw::tiny_stdio_print_to(&p, "%c", 'c'), 1);
    EXPECT_EQ(p, buffer + 4);
    EXPECT_EQ(std::memcmp(buffer, "ab7c\0xxx", 8), 0);
}

TEST_F(PrintfTest, ConsumesArgumentsFrontToBackOnePerConversion) {
    // Neither "%q" nor "%5%" takes an argument: if "%q" did, "%u" would miss its 7, and if "%5%"
    // did, "%s" would miss "end".
    const int count = fw::printf("%s=%d %c%x|%q%u|%5%%s", "n", -3, 'z', 0xBEEFu, 7u, "end");
    EXPECT_EQ(text(received), "n=-3 zbeef|7|end");
    EXPECT_EQ(count, 16);
}

TEST_F(PrintfTest, PassesBytesAboveSevenBitsUnchanged) {
    // Format, %s and %c bytes all arrive as the same 8-bit codes.
    fw::printf("\xB0%s%c", "\xFF\x80", 0x1E9);
    // 0x1E9 is cut to its low 8 bits, 0xE9. The bytes from 0x80 up must not be changed on their
    // way through char, which may be signed.
    EXPECT_EQ(received, (std::vector<std::uint8_t>{0xB0, 0xFF, 0x80, 0xE9}));
}

TEST_F(PrintfTest, EmitsFillSignAndDigitsAsSeparateCallsInOrder) {
    struct Order {
        const char* format;
        int value;
        std::vector<std::uint8_t> calls;
    };
    // Blank fill goes before the sign, but zero fill goes between sign and digits. With left
    // alignment the fill comes last, whichever character it is.
    const Order orders[] = {
        {"%6d", -42, {' ', ' ', ' ', '-', '4', '2'}},
        {"%06d", -42, {'-', '0', '0', '0', '4', '2'}},
        {"%-06d", -42, {'-', '4', '2', '0', '0', '0'}},
        {"[%-4x]\n", 0xAB, {'[', 'a', 'b', ' ', ' ', ']', '\n'}},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.format);
        received.clear();
        fw::printf(o.format, o.value);
        EXPECT_EQ(received, o.calls);
    }
}

// The board layer's output path. Relies on the per-process run of each test for
// putchar_func's initial value.
class BoardStdoutTest : public BoardTest {
protected:
    // Installs no hook, unlike PrintfTest, so a test can see what happens before there is one.
    BoardStdoutTest() {
        received.clear();
        second_received.clear();
    }
};

TEST_F(BoardStdoutTest, CharactersBeforeTheHookAreDroppedWithoutTrace) {
    fw::putchar('a');
    // The count is still 6, the length of "lost 1", although the text goes nowhere.
    EXPECT_EQ(fw::printf("lost %d", 1), 6);
    fw::null_putc('b');
    EXPECT_TRUE(board.bus.log().empty());

    // Nothing was held back for the first hook either.
    fw::board_stdout(record);
    fw::putchar('c');
    // Only the character sent after the hook was installed arrives.
    EXPECT_EQ(text(received), "c");
}

TEST_F(BoardStdoutTest, NextCharacterGoesToTheHookJustInstalled) {
    fw::board_stdout(record);
    fw::putchar('a');
    fw::putchar(0xFF);
    EXPECT_EQ(received, (std::vector<std::uint8_t>{'a', 0xFF}));

    fw::board_stdout(record_second);
    fw::putchar('b');
    EXPECT_EQ(received, (std::vector<std::uint8_t>{'a', 0xFF}));
    EXPECT_EQ(text(second_received), "b");

    // Installing null_putc turns output off again: the earlier hook gets nothing more, and no
    // register is touched.
    fw::board_stdout(fw::null_putc);
    fw::putchar('c');
    EXPECT_EQ(text(second_received), "b");
    EXPECT_TRUE(board.bus.log().empty());
}

}  // namespace

/*
 * Checks fw::font_8x16 against known bytes, one drawn letter and rules that hold across ranges of
 * codes. glyph_bytes cuts a single glyph out of the table and the tests compare that copy, while
 * cell_picture::glyph turns a code into text for the drawn letter and for failure messages. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "tests/unit/support/cell_picture.hpp"
#include "text/font-8x16.hpp"

namespace {

using Glyph = std::array<std::uint8_t, 16>;

// Glyphs lie back to back, 16 bytes each, so code 65 starts at byte 1040. Nothing checks the
// range: callers must keep code within 0 to 255.
Glyph glyph_bytes(int code) {
    Glyph g{};
    std::copy_n(&fw::font_8x16[16 * code], 16, g.begin());
    return g;
}

Glyph both_halves(std::array<std::uint8_t, 8> half) {
    Glyph g{};
    std::copy(half.begin(), half.end(), g.begin());
    std::copy(half.begin(), half.end(), g.begin() + 8);
    return g;
}

struct Sample {
    const char* name;
    int code;
    Glyph bytes;
};

// Reference glyphs: they pin down both the shapes and the column layout (bytes 0-7 the
// upper half, bit 0 on top), so a transposed, mirrored or reordered table fails here.
TEST(Font, ReferenceGlyphsHaveTheirExactBytes) {
    // Capital A shows the layout: column 0 is 0xE0 above and 0x0F below, which is ink in rows 5 to
    // 7 and 8 to 11.
    const Sample samples[] = {
        {"capital A",
         65,
         {0xE0, 0xF0, 0x98, 0x8C, 0x98, 0xF0, 0xE0, 0x00, 0x0F, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x0F,
          0x00}},
        {"light shade", 176, both_halves({0x00, 0xAA, 0x00, 0x55, 0x00, 0xAA, 0x00, 0x55})},
        {"single vertical", 179, both_halves({0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00})},
        {"single horizontal",
         196,
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"full block", 219, both_halves({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"nul", 0, Glyph{}},
        {"line feed", 10, Glyph{}},
        {"space", 32, Glyph{}},
        {"nbsp", 255, Glyph{}},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(glyph_bytes(s.code), s.bytes) << cell_picture::glyph(s.code);
    }
}

TEST(Font, CapitalADrawsAsTheLetter) {
    EXPECT_EQ(cell_picture::glyph('A'),
              "........\n"
              "........\n"
              "...#....\n"
              "..###...\n"
              ".##.##..\n"
              "##...##.\n"
              "##...##.\n"
              "#######.\n"
              "##...##.\n"
              "##...##.\n"
              "##...##.\n"
              "##...##.\n"
              "........\n"
              "........\n"
              "........\n"
              "........\n");
}

TEST(Font, OnlyTheFourBlankCodesAreBlankAndOnlyTheFullBlockIsSolid) {
    // Codes are tried in rising order, so the expected lists must be sorted too.
    std::vector<int> blank, solid;
    for (int c = 0; c < 256; ++c) {
        const Glyph g = glyph_bytes(c);
        if (std::all_of(g.begin(), g.end(), [](std::uint8_t b) { return b == 0x00; }))
            blank.push_back(c);
        if (std::all_of(g.begin(), g.end(), [](std::uint8_t b) { return b == 0xFF; }))
            solid.push_back(c);
    }
    EXPECT_EQ(blank, (std::vector<int>{0, 10, 32, 255}));
    EXPECT_EQ(solid, (std::vector<int>{219}));
}

// Printable ASCII leaves the bottom pixel row free as line spacing; a table whose halves
// or bit order were swapped would put ink there.
TEST(Font, PrintableAsciiLeavesTheBottomRowEmpty) {
    for (int c = 0x21; c <= 0x7E; ++c) {
        SCOPED_TRACE(c);
        const Glyph g = glyph_bytes(c);
        // Byte 8 + x is the lower half of column x, and with bit 0 on top its bit 7 is pixel row
        // 15.
        for (int x = 0; x < 8; ++x) EXPECT_EQ(g[8 + x] & 0x80, 0) << cell_picture::glyph(c);
    }
}

}  // namespace

// What the LCD shows, for a person (terminal, PNG) and for a test (the text oracle).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/st7565.hpp"

namespace emu {

inline constexpr int kLcdWidth = 128;
inline constexpr int kLcdHeight = 64;
inline constexpr int kTextRows = 4;
inline constexpr int kTextCols = 16;
inline constexpr std::size_t kFontBytes = 256 * 16;

struct Picture {
    std::array<std::array<bool, kLcdWidth>, kLcdHeight> px{};  // [y][x], true = pixel on
    bool on(int x, int y) const { return px[std::size_t(y)][std::size_t(x)]; }
    static Picture of(const sim::St7565& lcd);
    bool operator==(const Picture&) const = default;
};

// 32 lines of 128 half-block characters: each character is two pixels, one above the
// other. With frame = true a box is drawn around it.
std::string to_terminal(const Picture& p, bool frame = true);
// The same picture at half the width and half the height: 16 lines of 64 braille
// characters, each two pixels wide and four high, every pixel still its own dot. Framed,
// 66 columns: it fits a terminal of 80.
std::string to_terminal_half(const Picture& p, bool frame = true);
// The widest picture (framed) that fits a terminal `columns` wide: the full one, the half
// one, or none (an empty string) when even that would wrap. 0: no width known, the full one.
std::string to_terminal_fitted(const Picture& p, int columns);
inline constexpr int kTerminalFull = kLcdWidth + 2;  // columns, with the frame
inline constexpr int kTerminalHalf = kLcdWidth / 2 + 2;

// The picture scaled up, dark pixels on a pale green glass. Throws std::runtime_error.
void write_png(const Picture& p, const std::string& path, int scale = 4);
// The same PNG in memory.
std::string png_data(const Picture& p, int scale = 4);

// The picture read back through the firmware's own font: each 8x16 cell matched
// against the 256 glyphs. The cell whose leftmost pixel column is all on and whose other
// seven columns match a glyph is taken as the cursor cell.
struct Text {
    std::array<std::array<int, kTextCols>, kTextRows> code{};  // glyph number, -1 unmatched
    std::optional<std::pair<int, int>> cursor;                 // (row, col)
    // Row r as text: printable ASCII as is, '?' for a cell that matched no glyph, '.' for
    // other glyphs. Trailing blanks are kept.
    std::string row(int r) const;
    // All rows, trailing blanks dropped, joined by '\n' (empty rows kept but trailing
    // empty rows dropped).
    std::string joined() const;
    bool all_matched() const;
};
Text read_text(const Picture& p, const std::vector<std::uint8_t>& font);

}  // namespace emu

// Text cells as pictures: 16 lines of 8 characters, '#' for a lit pixel and '.' for a
// dark one, so a failed comparison prints two readable drawings.
#pragma once

#include <cstdint>
#include <string>

#include "text/font-8x16.hpp"

namespace cell_picture {

// byte_at(half, x): the display byte of column x (0-7) in the cell's upper (half 0) or
// lower (half 1) page; bit n is pixel row 8 * half + n.
template <typename ByteAt>
std::string render(ByteAt byte_at) {
    std::string out;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) {
            const std::uint8_t b = byte_at(y / 8, x);
            out += ((b >> (y % 8)) & 1) ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

// Glyph code as the font draws it; with_bar lights its leftmost column as the cursor does.
inline std::string glyph(std::uint8_t code, bool with_bar = false) {
    return render([&](int half, int x) -> std::uint8_t {
        if (with_bar && x == 0) return 0xFF;
        return fw::font_8x16[16 * code + 8 * half + x];
    });
}

}  // namespace cell_picture

/*
 * Turns the LCD's pixels into forms that can be looked at or compared: terminal text, a PNG, or
 * the characters read back by matching cells against a font. Everything starts from a Picture, a
 * copy of the pixels, so the later steps do not touch the display. The terminal forms pack several
 * pixels into one character, while read_text() works the other way, from 8 by 16 pixel cells to
 * glyph codes that Text then turns into strings.
 */
#include "vboard/views/display.hpp"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace emu {

Picture Picture::of(const sim::St7565& lcd) {
    Picture p;
    for (int y = 0; y < kLcdHeight; ++y) {
        for (int x = 0; x < kLcdWidth; ++x) p.px[std::size_t(y)][std::size_t(x)] = lcd.pixel(x, y);
    }
    return p;
}

std::string to_terminal(const Picture& p, bool frame) {
    // Indexed by two bits, 1 for the upper pixel and 2 for the lower. Only the lower one lit gives
    // 2, the lower half block.
    static const char* const cells[4] = {" ", "\u2580", "\u2584",
                                         "\u2588"};  // -, top, bottom, both
    std::string out;
    std::string bar;
    for (int x = 0; x < kLcdWidth; ++x) bar += "\u2500";
    if (frame) out += "\u250C" + bar + "\u2510\n";
    for (int y = 0; y < kLcdHeight; y += 2) {
        if (frame) out += "\u2502";
        for (int x = 0; x < kLcdWidth; ++x)
            out += cells[(p.on(x, y) ? 1 : 0) | (p.on(x, y + 1) ? 2 : 0)];
        if (frame) out += "\u2502";
        out += "\n";
    }
    if (frame) out += "\u2514" + bar + "\u2518\n";
    return out;
}

std::string to_terminal_half(const Picture& p, bool frame) {
    // Braille dots by bit: 1 2 3 7 down the left column, 4 5 6 8 down the right.
    static constexpr int kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    std::string out;
    std::string bar;
    for (int x = 0; x < kLcdWidth / 2; ++x) bar += "\u2500";
    if (frame) out += "\u250C" + bar + "\u2510\n";
    for (int y = 0; y < kLcdHeight; y += 4) {
        if (frame) out += "\u2502";
        for (int x = 0; x < kLcdWidth; x += 2) {
            int bits = 0;
            for (int dy = 0; dy < 4; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    // A character covers 2 by 4 pixels, and each lit one sets the bit of its dot.
                    // Lit corners at top left, bottom left and bottom right give 0x01 | 0x40 |
                    // 0x80 = 0xC1.
                    if (p.on(x + dx, y + dy)) bits |= kDot[dy][dx];
                }
            }
            if (bits == 0) {
                out += ' ';  // a blank braille cell is drawn narrower by some fonts
                continue;
            }
            // U+2800 + bits, in UTF-8.
            out += char(0xE2);
            // The top two bits of the pattern go into the second byte and the other six into the
            // third: 0xC1 becomes E2 A3 81, which is U+28C1.
            out += char(0xA0 | (bits >> 6));
            out += char(0x80 | (bits & 0x3F));
        }
        if (frame) out += "\u2502";
        out += "\n";
    }
    if (frame) out += "\u2514" + bar + "\u2518\n";
    return out;
}

// A width of zero or less puts no limit on the output and gives the full size. An empty string
// means that not even the half size fits, so callers must expect it.
std::string to_terminal_fitted(const Picture& p, int columns) {
    if (columns <= 0 || columns >= kTerminalFull) return to_terminal(p);
    if (columns >= kTerminalHalf) return to_terminal_half(p);
    return {};
}

namespace {

// libpng hands over its output in pieces, and each is appended to the string registered with
// png_set_write_fn.
void append_png(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Nothing is held back, so there is nothing to flush. It is passed all the same because libpng's
// default would treat the string as a FILE.
void flush_png(png_structp) {}

}  // namespace

std::string png_data(const Picture& p, int scale) {
    if (scale < 1 || scale > 64) throw std::runtime_error("PNG scale must be 1 to 64");
    // A margin of two LCD pixels on every side, so it grows with the scale: 6 image pixels at
    // scale 3.
    const int border = 2 * scale;
    const int w = kLcdWidth * scale + 2 * border;
    const int h = kLcdHeight * scale + 2 * border;
    std::string out;
    // Errors come back through the longjmp below, and are reported once, by the caller.
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp s, png_const_charp) { png_longjmp(s, 1); },
        [](png_structp, png_const_charp) {});
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // One test covers both failures, since info is also null when png is.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("libpng: out of memory");
    }
    // NOLINTNEXTLINE(cert-err52-cpp): libpng reports its errors by longjmp to here
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to encode the picture");
    }
    png_set_write_fn(png, &out, append_png, flush_png);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const unsigned char glass[3] = {0xB8, 0xC9, 0x9A};
    const unsigned char ink[3] = {0x1E, 0x26, 0x2A};
    std::vector<unsigned char> row(std::size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int lx = (x - border) / scale, ly = (y - border) / scale;
            // Division rounds towards zero, so part of the margin also gives column or row 0. At
            // scale 4 the border is 8, and x = 7 gives -1 / 4 = 0; without the comparisons with
            // border, the first column would smear into the margin.
            const bool inside = x >= border && y >= border && lx < kLcdWidth && ly < kLcdHeight;
            // A thin gap between pixels, as on the glass.
            const bool gap = scale >= 3 && ((x - border) % scale == scale - 1 ||
                                            (y - border) % scale == scale - 1);
            // At scale 3 a dark pixel is 2 by 2 of ink in a square of 3 by 3. At scales 1 and 2
            // there is no room for a gap and it fills its square.
            const bool dark = inside && !gap && p.on(lx, ly);
            const unsigned char* c = dark ? ink : glass;
            std::copy(c, c + 3, row.begin() + std::ptrdiff_t(x) * 3);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void write_png(const Picture& p, const std::string& path, int scale) {
    // Encoded in full before the file is opened, so a failure to encode leaves an existing file as
    // it was.
    const std::string data = png_data(p, scale);
    // The pointer closes the file if the write below throws. On success it is released first, so
    // that the result of closing can be checked and the file is not closed twice.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    // A full disk shows only when the buffered bytes go out.
    if (std::fclose(f.release()) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

namespace {

// Column byte x of the cell (r, c) in page half `half` (0 upper, 1 lower), bit 0 on top.
std::uint8_t cell_byte(const Picture& p, int r, int c, int half, int x) {
    std::uint8_t b = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // Cells are 8 pixels wide and 16 high. Row 1, lower half, bit 3 is pixel row 16 + 8 + 3 =
        // 27.
        if (p.on(8 * c + x, 16 * r + 8 * half + bit)) b = std::uint8_t(b | 1u << bit);
    }
    return b;
}

// Printable ASCII first, so that a cell two glyphs share reads as the letter.
int match(const std::array<std::uint8_t, 16>& cell, const std::vector<std::uint8_t>& font,
          int from_col) {
    // A glyph takes 16 bytes, 8 columns of the upper half and then 8 of the lower: column 3 of
    // glyph 65 is at bytes 1043 and 1051. Columns before from_col are not compared, which lets a
    // cell be matched with a cursor over its left edge.
    auto try_glyph = [&](int g) {
        for (int x = from_col; x < 8; ++x) {
            if (font[std::size_t(16 * g + x)] != cell[std::size_t(x)] ||
                font[std::size_t(16 * g + 8 + x)] != cell[std::size_t(8 + x)]) {
                return false;
            }
        }
        return true;
    };
    for (int g = 32; g < 127; ++g)
        if (try_glyph(g)) return g;
    for (int g = 0; g < 256; ++g)
        if ((g < 32 || g >= 127) && try_glyph(g)) return g;
    return -1;
}

}  // namespace

Text read_text(const Picture& p, const std::vector<std::uint8_t>& font) {
    // 256 glyphs of 16 bytes. match() indexes the font up to byte 16 * 255 + 15 = 4095 without a
    // check of its own.
    if (font.size() != kFontBytes) throw std::runtime_error("font must be 4096 bytes");
    Text t;
    for (int r = 0; r < kTextRows; ++r) {
        for (int c = 0; c < kTextCols; ++c) {
            std::array<std::uint8_t, 16> cell{};
            for (int x = 0; x < 8; ++x) {
                cell[std::size_t(x)] = cell_byte(p, r, c, 0, x);
                cell[std::size_t(8 + x)] = cell_byte(p, r, c, 1, x);
            }
            int g = -1;
            // The bar: a full left column over a glyph whose own left column is not full.
            // Over a glyph such as the full block it cannot be seen, as on the glass.
            if (!t.cursor && cell[0] == 0xFF && cell[8] == 0xFF) {
                const int under = match(cell, font, 1);
                if (under >= 0 && !(font[std::size_t(16 * under)] == 0xFF &&
                                    font[std::size_t(16 * under + 8)] == 0xFF)) {
                    g = under;
                    // Only the first such cell in reading order becomes the cursor; from then on,
                    // a full left column is matched as part of a glyph.
                    t.cursor = std::pair{r, c};
                }
            }
            // Reached for ordinary cells and for a bar that was not accepted as the cursor. It
            // compares all 8 columns and leaves -1 when no glyph fits.
            if (g < 0) g = match(cell, font, 0);
            t.code[std::size_t(r)][std::size_t(c)] = g;
        }
    }
    return t;
}

std::string Text::row(int r) const {
    std::string s;
    for (int c = 0; c < kTextCols; ++c) {
        const int g = code[std::size_t(r)][std::size_t(c)];
        // Each cell gives exactly one character, so string positions stay equal to columns. A '?'
        // can also be the real glyph 63; all_matched() tells whether any cell failed to match.
        if (g < 0) s += '?';
        else if (g == 0 || g == 10 || g == 255) s += ' ';
        else if (g >= 32 && g < 127) s += char(g);
        else s += '.';
    }
    return s;
}

// Drops spaces at the end of rows and empty rows at the bottom, but keeps empty rows in between so
// that the lines stay in place: "AB  ", "", "C", "" becomes "AB\n\nC".
std::string Text::joined() const {
    std::vector<std::string> rows;
    for (int r = 0; r < kTextRows; ++r) {
        std::string s = row(r);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        rows.push_back(s);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
    return out;
}

bool Text::all_matched() const {
    for (const auto& r : code)
        for (int g : r)
            if (g < 0) return false;
    return true;
}

}  // namespace emu

#include "text/lcd-gfx.hpp"

#include <cstdint>
#include <cstring>

#include "dev/gfx-hw.hpp"
#include "text/font-8x16.hpp"
#include "time/delay.hpp"
#include "time/timer-opt.hpp"
#include "time/timer.hpp"

FW_BEGIN

// 16 x 4 cells of 8 x 16 pixels tile the 128 x 64 panel exactly: a text row is two
// controller pages, a text column eight controller columns.
static constexpr std::uint8_t kRows = 4;
static constexpr std::uint8_t kCols = 16;
static constexpr std::uint8_t kPages = 2 * kRows;
static constexpr std::uint8_t kCellWidth = 8;
static constexpr std::uint8_t kGlyphBytes = 16;
static constexpr std::uint8_t kBlank = 0x20;
static constexpr std::uint32_t kBlinkMs = 1000;

constinit static std::uint8_t mbuf[kRows * kCols] = {};
constinit static std::uint8_t cursor_row = 0;
constinit static std::uint8_t cursor_col = 0;
constinit static timer blink_timer = {};

static const std::uint8_t* glyph(std::uint8_t code) { return &font_8x16[kGlyphBytes * code]; }

static std::uint8_t cursor_cell() { return mbuf[kCols * cursor_row + cursor_col]; }

// Writes the leftmost pixel column of the cursor cell: top into its upper page, bottom
// into its lower one.
static void put_cursor_column(std::uint8_t top, std::uint8_t bottom) {
    const auto column = static_cast<std::uint8_t>(kCellWidth * cursor_col);
    glcd_goto(static_cast<std::uint8_t>(2 * cursor_row), column);
    glcd_write_data(top);
    glcd_goto(static_cast<std::uint8_t>(2 * cursor_row + 1), column);
    glcd_write_data(bottom);
}

// The bar covers the leftmost pixel column of the cursor cell in both of its pages.
static void lcd_draw_cursor() { put_cursor_column(0xFF, 0xFF); }

// Puts back the glyph's own leftmost column; the controller is never read, so the
// font is the only record of what the bar hid.
static void lcd_clear_cursor() {
    const std::uint8_t* g = glyph(cursor_cell());
    put_cursor_column(g[0], g[8]);
}

// One position command per page is enough: the controller moves its column address
// on by one after every data byte.
static void lcd_repaint() {
    for (std::uint8_t page = 0; page < kPages; ++page) {
        glcd_goto(page, 0);
        const std::uint8_t* row = &mbuf[kCols * (page / 2)];
        const std::uint8_t half = (page % 2 == 0) ? 0 : 8;
        for (std::uint8_t c = 0; c < kCols; ++c) {
            const std::uint8_t* g = glyph(row[c]) + half;
            for (std::uint8_t b = 0; b < kCellWidth; ++b) glcd_write_data(g[b]);
        }
    }
    lcd_draw_cursor();
}

static void lcd_shift_one_row_up() {
    for (std::uint8_t r = 1; r < kRows; ++r) {
        std::memcpy(&mbuf[kCols * (r - 1)], &mbuf[kCols * r], kCols);
    }
    std::memset(&mbuf[kCols * (kRows - 1)], kBlank, kCols);
}

static void lcd_inc_cursor_row() {
    ++cursor_row;
    if (cursor_row > kRows - 1) {
        lcd_shift_one_row_up();
        cursor_row = kRows - 1;
    }
}

// Wraps as soon as the last cell of a row is written, not when the next one comes.
static void _lcd_normal_putc(std::uint8_t c) {
    mbuf[kCols * cursor_row + cursor_col] = c;
    ++cursor_col;
    if (cursor_col > kCols - 1) {
        cursor_col = 0;
        lcd_inc_cursor_row();
    }
}

static void _lcd_putc(std::uint8_t c) {
    switch (c) {
        case '\n':  // a line feed returns the carriage too
            cursor_col = 0;
            lcd_inc_cursor_row();
            break;
        case '\r':
            cursor_col = 0;
            break;
        case '\t':  // four spaces, no tab stops
            for (int i = 0; i < 4; ++i) _lcd_normal_putc(' ');
            break;
        default:  // every other code, control codes included, is a glyph
            _lcd_normal_putc(c);
            break;
    }
}

// The blink timer's callback. Nothing walks the poll list in this firmware, so it never
// runs here and the bar stays drawn after each repaint.
static void blink(void*) {
    static constinit std::uint8_t state = 0;
    if (state != 0) {
        lcd_draw_cursor();
    } else {
        lcd_clear_cursor();
    }
    state = (state == 0) ? 1 : 0;
    timer_setup(&blink_timer, kBlinkMs);
}

void lcd_init() {
    delay_init();
    timer_init();
    glcd_hw_init();
    cursor_row = 0;
    cursor_col = 0;
    std::memset(mbuf, kBlank, sizeof mbuf);
    timer_setup(&blink_timer, kBlinkMs);
    timer_setcb(&blink_timer, blink);
    lcd_repaint();
}

void lcd_putc(std::uint8_t c) {
    _lcd_putc(c);
    lcd_repaint();
}

#if FW_HOST
// Host-only view of what the console holds, for checking the panel against it.
const std::uint8_t* lcd_gfx_cells(std::uint8_t* row, std::uint8_t* col) {
    *row = cursor_row;
    *col = cursor_col;
    return mbuf;
}
#endif

FW_END

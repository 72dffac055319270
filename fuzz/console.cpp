// Any byte stream through the firmware's console, one lcd_putc a byte, on the board
// models. After every byte the panel must show the console's cells in the font with the
// cursor bar on the cursor's cell, and the cells and the cursor must be what a plain
// model of a 16 x 4 console says: a glyph for every code but line feed, carriage return
// and tab, a wrap after the 16th column and a scroll off the last row. No model may flag
// the traffic.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chip/cpu.hpp"
#include "sim/board.hpp"
#include "tests/unit/support/cpu_time.hpp"
#include "tests/unit/support/fake_delay.hpp"
#include "text/font-8x16.hpp"
#include "text/lcd-gfx.hpp"

FW_BEGIN
const std::uint8_t* lcd_gfx_cells(std::uint8_t* row, std::uint8_t* col);
FW_END

namespace {

constexpr int kRows = 4;
constexpr int kCols = 16;
// Every byte repaints the whole panel (some 7 ms under the sanitizers), so inputs stay
// within a screenful and a few scrolls.
constexpr std::size_t kMaxBytes = 96;

struct Console {
    std::array<std::uint8_t, kRows * kCols> cells;
    int row = 0, col = 0;

    Console() { cells.fill(' '); }

    void next_row() {
        if (++row < kRows) return;
        row = kRows - 1;
        std::copy(cells.begin() + kCols, cells.end(), cells.begin());
        std::fill(cells.end() - kCols, cells.end(), ' ');
    }
    void glyph(std::uint8_t c) {
        cells[kCols * row + col] = c;
        if (++col == kCols) {
            col = 0;
            next_row();
        }
    }
    void put(std::uint8_t c) {
        switch (c) {
            case '\n':
                col = 0;
                next_row();
                break;
            case '\r':
                col = 0;
                break;
            case '\t':
                for (int i = 0; i < 4; ++i) glyph(' ');
                break;
            default:
                glyph(c);
                break;
        }
    }
};

[[noreturn]] void fail(std::size_t at, const char* what, int r = -1, int c = -1) {
    std::fprintf(stderr, "console: after byte %zu: %s (cell %d, %d)\n", at, what, r, c);
    std::abort();
}

void check(const sim::Board& board, const Console& want, std::size_t at) {
    std::uint8_t row = 0, col = 0;
    const std::uint8_t* cells = fw::lcd_gfx_cells(&row, &col);
    if (row != want.row || col != want.col) fail(at, "cursor not where it belongs", row, col);
    if (!std::equal(want.cells.begin(), want.cells.end(), cells)) fail(at, "cells differ");
    if (!board.lcd.visible()) fail(at, "panel dark");
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            const std::uint8_t* g = &fw::font_8x16[16 * cells[kCols * r + c]];
            const bool bar = r == row && c == col;
            for (int x = 0; x < 8; ++x) {
                for (int y = 0; y < 16; ++y) {
                    const bool lit = (bar && x == 0) || ((g[8 * (y / 8) + x] >> (y % 8)) & 1);
                    if (board.lcd.pixel(8 * c + x, 16 * r + y) != lit) {
                        fail(at, "picture differs from the cells", r, c);
                    }
                }
            }
        }
    }
    if (board.flags.any()) {
        const auto& [kind, e] = *board.flags.entries().begin();
        fail(at, (kind + ": " + e.first_detail).c_str());
    }
}

volatile std::uint32_t sink;

// One board for the whole run: the firmware brings the clocks up once per process, as
// once per power-up on the chip, and lcd_init puts the console back to an empty screen.
sim::Board& board() {
    static sim::Board* b = [] {
        auto* fresh = new sim::Board;
        fresh->make_current();
        fresh->bus.set_logging(false);
        fake_delay::clock = &fresh->clock;
        pass_time_per_access(*fresh);
        fw::cpu_init();
        return fresh;
    }();
    return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxBytes) return -1;
    sim::Board& b = board();
    fake_delay::calls.clear();
    fw::lcd_init();
    Console want;
    check(b, want, 0);
    for (std::size_t i = 0; i < size; ++i) {
        fw::lcd_putc(data[i]);
        want.put(data[i]);
        check(b, want, i + 1);
        b.lcd.clear_log();
    }
    sink = sink + std::uint32_t(want.row * kCols + want.col);
    return 0;
}

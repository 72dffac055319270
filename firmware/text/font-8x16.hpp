#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

// 256 glyphs of 16 bytes in display-memory order: bytes 0-7 are the upper half's
// columns, bytes 8-15 the lower half's, bit 0 the top pixel of each. The virtual board
// reads the LCD's text with it, by name (app/board-symbols.hpp).
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers): a declaration; the definition is constinit
extern const std::uint8_t font_8x16[4096];

FW_END

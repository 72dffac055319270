#include "text/lcd-gfx.hpp"

FW_BEGIN

// PLACEHOLDER: stands in until the real module lands.
void lcd_init() {}
void lcd_putc(std::uint8_t) {}

FW_END

#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void lcd_init();
void lcd_putc(std::uint8_t c);

FW_END

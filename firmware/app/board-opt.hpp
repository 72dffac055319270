/*
 * Sends characters to a replaceable output hook that initially discards them.
 */
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void board_stdout(void (*hook)(std::uint8_t c));
void putchar(std::uint8_t c);
void null_putc(std::uint8_t c);

FW_END

#include "app/board-opt.hpp"

FW_BEGIN

// The only object with a nonzero initial value: start-up copies it into place, so
// characters printed before board_stdout() are dropped, never sent through null.
static void (*putchar_func)(std::uint8_t) = null_putc;

void board_stdout(void (*hook)(std::uint8_t c)) { putchar_func = hook; }

void putchar(std::uint8_t c) { putchar_func(c); }

void null_putc(std::uint8_t) {}

FW_END

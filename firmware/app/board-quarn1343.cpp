#include "app/board-quarn1343.hpp"

#include "chip/cpu.hpp"
#include "error/error.hpp"

FW_BEGIN

void board_init() {
    // Every timing constant below assumes 72 MHz, so the clocks come first.
    cpu_init();
    error_init();
}

FW_END

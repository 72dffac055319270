/*
 * Brings the board up, starting the clocks before anything else.
 */
#pragma once

#include "fw.hpp"

FW_BEGIN

void board_init();

FW_END

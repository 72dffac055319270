#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void error_init();
// Hands the code to the installed callback; the default one blinks it for good.
void error_set(std::uint8_t code);
void error_setcb(void (*cb)(std::uint8_t code));

FW_END

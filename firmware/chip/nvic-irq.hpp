#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

// n is an exception number: its word index in the vector table (16 + k is IRQ k).
void irq_enable(std::int32_t n);

FW_END

#pragma once

#include "fw.hpp"

FW_BEGIN

// Brings the chip from the 12 MHz IRC to 72 MHz from the PLL on the 12 MHz crystal and
// switches on the AHB clocks every driver needs. Runs first, before any other driver.
void cpu_init();

FW_END

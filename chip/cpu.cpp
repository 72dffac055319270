#include "chip/cpu.hpp"

FW_BEGIN

// PLACEHOLDER: stands in until the real module lands.
void cpu_init() {}

FW_END

#include "chip/systick.hpp"

FW_BEGIN

// PLACEHOLDER: stands in until the real module lands.
static volatile std::uint32_t count;

void systick_init() {}
std::uint32_t systick_get_ticks() { return count; }
void systick_interrupt() { count = count + 1; }

FW_END

#include "chip/nvic-irq.hpp"

#include "chip/mmio.hpp"

#if !FW_HOST
extern "C" {
extern std::uint8_t stack_entry[];
[[noreturn]] void entry();
}

// Vector words 0 and 1: the initial stack pointer and the reset handler (the Thumb bit
// comes with the function's address).
namespace word0 {
[[gnu::used, gnu::section(".irq_vector.0")]] constinit const void* const __irq_vector =
    stack_entry;
}
namespace word1 {
[[gnu::used, gnu::section(".irq_vector.1")]] constinit void (*const __irq_vector)() = entry;
}
#endif

FW_BEGIN

// PLACEHOLDER: irq_enable arrives with the chip support.
void irq_enable(std::int32_t) {}

FW_END

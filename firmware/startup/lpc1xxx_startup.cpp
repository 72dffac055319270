// Reset entry: give every static object its initial value, run main, then idle.
#include <cstdint>

#include "app/main.hpp"

// Defined by the link step (lpc1343.ld).
extern "C" {
extern std::uint8_t _etext[];
extern std::uint8_t _data[];
extern std::uint8_t _edata[];
extern std::uint8_t _bss[];
extern std::uint8_t _ebss[];
extern std::uint8_t stack_entry[];

[[noreturn]] void entry();
}

// Vector words 0 and 1: the initial stack pointer and the reset handler (the Thumb bit
// comes with the function's address).
namespace word0 {
[[gnu::used, gnu::section(".irq_vector.0")]] constinit const void* const __irq_vector = stack_entry;
}
namespace word1 {
[[gnu::used, gnu::section(".irq_vector.1")]] constinit void (*const __irq_vector)() = entry;
}

// The virtual board finds the final loop by this function's name (app/board-symbols.hpp).
// Byte loops, so neither region needs word alignment. The build compiles this file with
// -fno-tree-loop-distribute-patterns, which keeps GCC from turning them into memcpy and
// memset calls.
[[noreturn]] void entry() {
    const std::uint8_t* src = _etext;
    for (std::uint8_t* dst = _data; dst < _edata;) {
        *dst++ = *src++;
    }
    for (std::uint8_t* dst = _bss; dst < _ebss;) {
        *dst++ = 0;
    }

    main();

    // Only the SysTick interrupt still runs from here on.
    __asm__ volatile("b .");
    __builtin_unreachable();
}

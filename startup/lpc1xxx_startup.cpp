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

[[noreturn]] void entry();
}

// Byte loops, so neither region needs word alignment. The attribute keeps the compiler
// from turning them into memcpy/memset calls.
[[noreturn, gnu::optimize("no-tree-loop-distribute-patterns")]] void entry() {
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

// Where Unicorn's code starts in the binary: a page boundary plus 48 bytes, whatever the
// size of the code linked before it. The engine's memory paths are sensitive to the
// alignment of their code (a shift of 96 bytes, from a change elsewhere, has made the
// MMIO-bound loop 15 % slower), so without this every change to the board moved the
// engine's figures. The archive holding this is linked between the board's code and
// Unicorn's (see vboard/CMakeLists.txt); 48 is the fastest of the offsets 16, 32 and 48
// measured with `vboard bench --engines`.
// Measured on x86-64 only; elsewhere the symbol is all there is.
#if defined(__x86_64__)
asm(R"(
    .text
    .globl vboard_engine_phase
    .type vboard_engine_phase, @function
    .p2align 12
vboard_engine_phase:
    ret
    .skip 47, 0xcc
    .size vboard_engine_phase, . - vboard_engine_phase
)");
#else
extern "C" void vboard_engine_phase() {}
#endif

// The two loops that `vboard bench` times on the board, on bare Unicorn (bare-unicorn.cpp)
// and on QEMU's lm3s6965evb: flash images of a vector table and one loop, the same Thumb
// code on each, apart from the SRAM base and the way the loop ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

enum class Loop {
    Mmio,     // two SysTick register reads in every 8 instructions
    Compute,  // an SRAM store and load in every 9 instructions
};

inline constexpr std::uint32_t kCode = 0x40;  // the loop's first instruction
inline constexpr std::uint32_t kImageSize = 0x100;

inline const char* loop_name(Loop l) { return l == Loop::Mmio ? "mmio" : "compute"; }

// Instructions in one pass of the loop.
inline std::uint32_t loop_length(Loop l) { return l == Loop::Mmio ? 8 : 9; }

// Where the loop ends: the address after its last pass (the board parks there on a branch
// to itself, bare Unicorn stops there, QEMU exits by semihosting there).
inline std::uint32_t loop_end(Loop l) { return kCode + 4 + 2 * loop_length(l); }

// r0 the base (SysTick's CSR or a word in SRAM), r1 the passes left.
inline std::vector<std::uint8_t> loop_image(Loop l, std::uint32_t passes, std::uint32_t sram_base,
                                            bool semihosting_exit) {
    std::vector<std::uint16_t> code = {
        0x480F,  // ldr r0, [pc, #60]    the literal at 0x80
        0x4910,  // ldr r1, [pc, #64]    the literal at 0x84
    };
    if (l == Loop::Mmio) {
        code.insert(code.end(), {
                                    0x6882,  // ldr r2, [r0, #8]     SysTick's current value
                                    0x6803,  // ldr r3, [r0]         its control and status
                                    0x18A4,  // adds r4, r4, r2
                                    0x405D,  // eors r5, r3
                                    0x3601,  // adds r6, #1
                                    0x4627,  // mov r7, r4
                                    0x3901,  // subs r1, #1
                                    0xD1F7,  // bne  0x44
                                });
    } else {
        code.insert(code.end(), {
                                    0x6004,  // str r4, [r0]
                                    0x6805,  // ldr r5, [r0]
                                    0x1CEC,  // adds r4, r5, #3
                                    0x4066,  // eors r6, r4
                                    0x0067,  // lsls r7, r4, #1
                                    0x19F6,  // adds r6, r6, r7
                                    0x4633,  // mov r3, r6
                                    0x3901,  // subs r1, #1
                                    0xD1F6,  // bne  0x44
                                });
    }
    if (semihosting_exit) {
        // SYS_EXIT with ADP_Stopped_ApplicationExit; the literal at 0x88.
        const std::uint32_t ldr_at = kCode + 2 * std::uint32_t(code.size()) + 2;
        const std::uint32_t imm = (0x88 - ((ldr_at + 4) & ~3u)) / 4;
        code.insert(code.end(), {0x2018, std::uint16_t(0x4900 | imm), 0xBEAB});
    }
    code.push_back(0xE7FE);  // b .

    std::vector<std::uint8_t> img(kImageSize, 0xFF);
    auto word = [&img](std::uint32_t at, std::uint32_t v) { std::memcpy(&img[at], &v, 4); };
    word(0, sram_base + 0x1000);  // the stack: unused, but the reset takes it
    for (std::uint32_t v = 1; v < 16; ++v) word(4 * v, kCode | 1);
    std::uint32_t sum = 0;
    for (std::uint32_t v = 0; v < 7; ++v) {
        std::uint32_t w = 0;
        std::memcpy(&w, &img[4 * v], 4);
        sum += w;
    }
    word(0x1C, 0u - sum);  // the boot ROM's checksum
    std::memcpy(&img[kCode], code.data(), 2 * code.size());
    word(0x80, l == Loop::Mmio ? 0xE000E010 : sram_base + 0x100);
    word(0x84, passes);
    word(0x88, 0x20026);
    return img;
}

}  // namespace bench

/*
 * Prices instructions by matching opcode bits under masks, and converts core cycles to the models'
 * clock for rates Timing::scaled cannot yet multiply inline.
 */
#include "vboard/core/timing.hpp"

#include <bit>

namespace emu {

std::uint32_t cycles16(std::uint16_t hw) {
    if ((hw & 0xF800) == 0x4800) return 2;  // LDR literal
    if ((hw & 0xF000) == 0x5000) return 2;  // load/store register offset
    if ((hw & 0xE000) == 0x6000) return 2;  // load/store word/byte imm
    if ((hw & 0xF000) == 0x8000) return 2;  // load/store halfword imm
    if ((hw & 0xF000) == 0x9000) return 2;  // load/store SP-relative
    // Bit 8 counts too, as it stands for LR or PC: PUSH {R4, LR}, 0xB510, has two bits set and
    // costs 3.
    if ((hw & 0xF600) == 0xB400) return 1 + std::popcount(unsigned(hw & 0x1FF));  // PUSH/POP
    if ((hw & 0xF000) == 0xC000) return 1 + std::popcount(unsigned(hw & 0xFF));   // STM/LDM
    return 1;
}

std::uint32_t cycles32(std::uint16_t hw1, std::uint16_t hw2) {
    if ((hw1 & 0xFE00) == 0xF800) return 2;                                 // load/store single
    if ((hw1 & 0xFE40) == 0xE840) return 3;                                 // LDRD/STRD, exclusives
    if ((hw1 & 0xFE40) == 0xE800) return 1 + std::popcount(unsigned(hw2));  // LDM/STM
    if ((hw1 & 0xFFD0) == 0xFB90) return 6;                                 // SDIV/UDIV
    return 1;
}

sim::Cycles Timing::scaled_slow(sim::Cycles n) {
    if (sim::kCoreHz % s.core_hz == 0) {
        // Caching the rate with its factor, 6 at 12 MHz, lets later calls to scaled() skip this
        // function.
        whole_hz_ = s.core_hz;
        whole_ = sim::kCoreHz / s.core_hz;
        return n * whole_;
    }
    // Carrying the remainder keeps rounding from adding up: at 16 MHz, two single cycles give 4
    // and then 5, together the exact 9.
    const std::uint64_t num = n * sim::kCoreHz + s.core_frac;
    s.core_frac = num % s.core_hz;
    return num / s.core_hz;
}

}  // namespace emu

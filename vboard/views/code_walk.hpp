// How a block of Thumb code ends, as a view of the run needs it: a call (BL, BLX), a
// conditional branch (B<cc>, CBZ, CBNZ), or anything else. The core's block ends at each of
// them, so the last instruction of the block tells.
#pragma once

#include <cstdint>

#include "vboard/core/timing.hpp"

namespace emu {

enum class BlockEnd : std::uint8_t { Plain, Call, CondBranch };

struct BlockExit {
    BlockEnd end = BlockEnd::Plain;
    std::uint32_t last = 0;  // the address of the block's last instruction
};

template <class Fetch>
BlockExit block_exit(const Fetch& fetch, std::uint32_t addr, std::uint32_t size) {
    BlockExit e;
    std::uint32_t p = addr;
    bool is_wide = false;
    while (p < addr + size) {
        e.last = p;
        is_wide = wide(fetch(p));
        p += is_wide ? 4 : 2;
    }
    const std::uint16_t hw = fetch(e.last);
    if (is_wide) {
        const std::uint16_t hw2 = fetch(e.last + 2);
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) e.end = BlockEnd::Call;
        // B<cc>.W: the condition below AL
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw >> 6) & 0xF) < 0xE)
            e.end = BlockEnd::CondBranch;
    } else {
        if ((hw & 0xFF87) == 0x4780) e.end = BlockEnd::Call;  // BLX Rm
        if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 0xE) e.end = BlockEnd::CondBranch;
        if ((hw & 0xF500) == 0xB100) e.end = BlockEnd::CondBranch;  // CBZ, CBNZ
    }
    return e;
}

}  // namespace emu

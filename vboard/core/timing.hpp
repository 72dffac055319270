// The core's time: Cortex-M3 cycle costs of the instructions of a translated block, the
// conversion of core cycles to the models' 72 MHz cycles at the system clock the core runs
// at, and the charging of a block before it runs.
//
// Costs: one cycle per instruction, two for a single load or store, 1 + N for load/store
// multiple (push and pop included), three for LDRD/STRD, six for a divide, two more for a
// taken branch (pipeline refill), twelve for exception entry and for return. Flash wait
// states and pipelined neighbouring loads are not modelled. A register access sees the
// clock as at the start of its block plus one cycle per earlier register access in that
// block.
#pragma once

#include <cstdint>

#include "sim/clock.hpp"

namespace emu {

inline constexpr sim::Cycles kExceptionCycles = 12;
inline constexpr sim::Cycles kBranchRefill = 2;  // a taken branch refills the pipeline

// Cycles of one instruction, by its encoding (a 32-bit one by both halfwords).
std::uint32_t cycles16(std::uint16_t hw);
std::uint32_t cycles32(std::uint16_t hw1, std::uint16_t hw2);
// The halfword starts a 32-bit instruction.
inline bool wide(std::uint16_t hw) { return (hw >> 11) >= 0x1D; }

// Eight bytes, so the cache of flash blocks stays small: a translated block holds at
// most 512 instructions.
struct BlockCost {
    std::uint16_t size = 0;
    std::uint16_t cycles = 0;
    std::uint16_t instructions = 0;
    bool self_branch = false;  // B . (16 or 32 bits), the whole block
};

// The cost of the block [addr, addr + size), its halfwords read by fetch(address).
template <class Fetch>
BlockCost block_cost(const Fetch& fetch, std::uint32_t addr, std::uint32_t size) {
    std::uint32_t cycles = 0, instructions = 0;
    for (std::uint32_t p = addr; p < addr + size;) {
        const std::uint16_t hw = fetch(p);
        if (wide(hw)) {
            cycles += cycles32(hw, fetch(p + 2));
            p += 4;
        } else {
            cycles += cycles16(hw);
            p += 2;
        }
        ++instructions;
    }
    BlockCost c;
    c.size = static_cast<std::uint16_t>(size);
    c.cycles = static_cast<std::uint16_t>(cycles);
    c.instructions = static_cast<std::uint16_t>(instructions);
    c.self_branch = (size == 2 && fetch(addr) == 0xE7FE) ||
                    (size == 4 && fetch(addr) == 0xF7FF && fetch(addr + 2) == 0xBFFE);
    return c;
}

// The address `instructions` instructions after addr.
template <class Fetch>
std::uint32_t address_after(const Fetch& fetch, std::uint32_t addr, std::uint32_t instructions) {
    for (std::uint32_t i = 0; i < instructions; ++i) addr += wide(fetch(addr)) ? 4 : 2;
    return addr;
}

class Timing {
public:
    struct State {
        sim::Cycles cycles = 0;       // the models' clock as the core has reached it
        sim::Cycles block_start = 0;  // of the block charged last
        sim::Cycles block_end = 0;
        std::uint32_t block_accesses = 0;  // register accesses of that block so far
        std::uint32_t expected_next = 0;   // where the core goes on without a taken branch
        std::uint64_t instructions = 0;
        std::uint64_t core_hz = sim::kCoreHz;
        std::uint64_t core_frac = 0;  // remainder of the conversion, in 1/core_hz units
        bool operator==(const State&) const = default;
    };
    State s;
    std::uint32_t block_addr = 0;  // of the block charged last

    // Core cycles to model cycles, the conversion's remainder carried to the next call.
    sim::Cycles scaled(sim::Cycles core_cycles) {
        return s.core_hz == whole_hz_ ? core_cycles * whole_ : scaled_slow(core_cycles);
    }
    // The clock converts by a whole factor (see whole_hz_), and by which.
    bool whole() const { return s.core_hz == whole_hz_; }
    sim::Cycles whole_cycles(sim::Cycles core_cycles) const { return core_cycles * whole_; }
    // The block at addr is about to run.
    void charge(const BlockCost& c, std::uint32_t addr, std::uint32_t size) {
        charge_cycles(c, addr, size, scaled(c.cycles));
    }
    // The same when whole(), without a call.
    void charge_whole(const BlockCost& c, std::uint32_t addr, std::uint32_t size) {
        charge_cycles(c, addr, size, whole_cycles(c.cycles));
    }
    void charge_cycles(const BlockCost& c, std::uint32_t addr, std::uint32_t size,
                       sim::Cycles cycles) {
        s.block_start = s.cycles;
        block_addr = addr;
        s.block_accesses = 0;
        s.cycles += cycles;
        s.block_end = s.cycles;
        s.instructions += c.instructions;
        s.expected_next = addr + size;
    }
    // The time of the next register access of the block charged last; the block's
    // accesses past its cycles share its last one.
    sim::Cycles access_time() {
        sim::Cycles t = s.block_start + s.block_accesses++;
        if (t >= s.block_end && s.block_end > s.block_start) t = s.block_end - 1;
        return t;
    }
    // The core runs at hz from now on (a new rate drops the remainder).
    void set_core_hz(std::uint64_t hz) {
        if (hz != s.core_hz) {
            s.core_hz = hz;
            s.core_frac = 0;
        }
    }

private:
    sim::Cycles scaled_slow(sim::Cycles core_cycles);
    // A clock that divides 72 MHz (12 MHz from the IRC, 72 from the PLL) converts by a
    // whole factor, leaving the remainder as it was: no division a block.
    std::uint64_t whole_hz_ = sim::kCoreHz;
    sim::Cycles whole_ = 1;
};

}  // namespace emu

// A millisecond counter that moves on as it is read, in place of the SysTick module:
// a busy wait on it sees time pass at a fixed number of reads per tick.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace fake_ticks {

struct Exhausted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The counter reads `value` now; it ticks after `reads_left` more reads, then after
// every `reads_per_tick` reads (0: it never ticks by itself).
void start(std::uint32_t value, std::uint32_t reads_per_tick, std::uint32_t reads_left);
// Reads beyond this many throw Exhausted, ending a wait that would never end.
void limit(std::uint64_t reads);

extern std::uint32_t value;
extern std::vector<std::uint32_t> seen;  // every value read, in order
extern int init_calls;

}  // namespace fake_ticks

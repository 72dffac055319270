// Link-time stand-in for the millisecond delay: instead of spinning on the tick counter,
// which nothing advances on the host, it advances the models' clock by the time asked
// for and counts the ticks that pass on the way.
#include <cstdint>

#include "chip/systick.hpp"
#include "sim/bus.hpp"
#include "tests/unit/support/fake_delay.hpp"
#include "time/delay.hpp"

namespace fake_delay {
std::vector<std::uint32_t> calls;
sim::Clock* clock = nullptr;
}  // namespace fake_delay

FW_BEGIN

void delay_init() {}

void mdelay(std::uint32_t ms) {
    fake_delay::calls.push_back(ms);
    // The real wait lasts between ms and ms + 1 ticks; take the longer bound.
    for (std::uint32_t i = 0; i <= ms; ++i) {
        if (fake_delay::clock != nullptr) fake_delay::clock->advance(sim::kCyclesPerMs);
        systick_interrupt();
    }
}

FW_END

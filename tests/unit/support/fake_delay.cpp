// Link-time stand-in for the millisecond delay: instead of spinning on the tick counter,
// which nothing advances on the host, it advances the models' clock by the time asked
// for and sees that each millisecond on the way counts one tick.
#include "tests/unit/support/fake_delay.hpp"

#include <cstdint>

#include "chip/systick.hpp"
#include "sim/bus.hpp"
#include "time/delay.hpp"

namespace fake_delay {
std::vector<std::uint32_t> calls;
sim::Clock* clock = nullptr;
}  // namespace fake_delay

FW_BEGIN

void delay_init() {}

void mdelay(std::uint32_t ms) {
    fake_delay::calls.push_back(ms);
    // The real wait lasts between ms and ms + 1 ticks; take the longer bound. Each
    // millisecond counts one tick: the SysTick model's where its exception reaches the
    // handler, else one counted here.
    for (std::uint32_t i = 0; i <= ms; ++i) {
        const std::uint32_t before = systick_get_ticks();
        if (fake_delay::clock != nullptr) fake_delay::clock->advance(sim::kCyclesPerMs);
        if (systick_get_ticks() == before) systick_interrupt();
    }
}

FW_END

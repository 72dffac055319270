/*
 * Replaces the SysTick functions with a counter driven by its own readers: systick_get_ticks()
 * logs the value it returns and may then advance it, so a polling loop makes time pass.
 */
#include "tests/delay/fake_ticks.hpp"

#include "chip/systick.hpp"

namespace fake_ticks {

std::uint32_t value = 0;
std::vector<std::uint32_t> seen;
int init_calls = 0;

namespace {
std::uint32_t per_tick = 0;
std::uint32_t left = 0;
std::uint64_t max_reads = 0;
}  // namespace

void start(std::uint32_t v, std::uint32_t reads_per_tick, std::uint32_t reads_left) {
    value = v;
    per_tick = reads_per_tick;
    left = reads_left;
    seen.clear();
}

void limit(std::uint64_t reads) { max_reads = reads; }

}  // namespace fake_ticks

FW_BEGIN

void systick_init() { ++fake_ticks::init_calls; }

std::uint32_t systick_get_ticks() {
    using namespace fake_ticks;
    if (max_reads != 0 && seen.size() >= max_reads) throw Exhausted("tick reads exhausted");
    const std::uint32_t v = value;
    seen.push_back(v);
    // The step comes after the value is taken: with one read left at 41, this call returns 41 and
    // the next 42.
    if (per_tick != 0 && --left == 0) {
        value = value + 1;
        left = per_tick;
    }
    return v;
}

void systick_interrupt() { fake_ticks::value = fake_ticks::value + 1; }

FW_END

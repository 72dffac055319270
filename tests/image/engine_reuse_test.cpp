// One Unicorn engine powered up again and again runs each boot exactly as a new engine
// does: the translations it keeps from earlier boots change nothing but the wall time.
#include <gtest/gtest.h>

#include <memory>

#include "support.hpp"
#include "vboard/core/machine.hpp"

namespace {

struct Scenario {
    const char* name;
    void (*faults)(emu::Faults&);
    double ms;
};

// Different paths through the code between one boot and the next.
const Scenario kRuns[] = {
    {"plain", [](emu::Faults&) {}, 200},
    {"held bus", [](emu::Faults& f) { f.sda_low = true; }, 300},
    {"data refused", [](emu::Faults& f) { f.nack_data = true; }, 400},
    {"slow write", [](emu::Faults& f) { f.write_cycle_ms = 20; }, 200},
    {"plain again", [](emu::Faults&) {}, 200},
};

// One boot on a session of its own, on the engine given (none: a new one); the engine
// comes back for the next.
emu::BootResult boot_on(std::unique_ptr<emu::Machine>& engine, const Scenario& run) {
    emu::BootOptions o;
    run.faults(o.faults);
    emu::Session s(image_test::firmware(), o);
    if (engine) s.give_engine(std::move(engine));
    s.power_on();
    s.run_until(sim::Cycles(run.ms * double(sim::kCyclesPerMs)));
    emu::BootResult r = s.snapshot_result();
    engine = s.take_engine();
    return r;
}

TEST(EngineReuse, EveryBootAsOnANewEngine) {
    std::unique_ptr<emu::Machine> kept;
    for (const Scenario& run : kRuns) {
        SCOPED_TRACE(run.name);
        std::unique_ptr<emu::Machine> fresh;
        const emu::BootResult a = boot_on(fresh, run);
        const emu::BootResult b = boot_on(kept, run);
        ASSERT_TRUE(kept);
        image_test::expect_same_boot(a, b);
    }
}

TEST(EngineReuse, AnotherImageGetsANewEngine) {
    std::unique_ptr<emu::Machine> kept;
    boot_on(kept, kRuns[0]);
    ASSERT_TRUE(kept);
    emu::Image other = image_test::firmware();
    other.flash[0x7FFC] ^= 0xFF;  // past the image: the boot is the same, the flash is not
    EXPECT_FALSE(kept->holds(other));
    emu::Session s(other, emu::BootOptions{});
    s.give_engine(std::move(kept));
    EXPECT_FALSE(kept) << "handed over, then refused and dropped";
    s.power_on();
    s.run_until(10 * sim::kCyclesPerMs);
    EXPECT_FALSE(s.fault());
}

}  // namespace

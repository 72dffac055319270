// Fast-forward of wait loops is exact: a run with it and one without agree on everything
// a person or a test can observe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.hpp"

namespace {

using image_test::EepromFile;

struct Case {
    const char* name;
    emu::Faults faults;
    bool skips_most;     // waiting dominates the run
    double ms = 60'000;  // simulated time limit
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

emu::Faults faults(void (*set)(emu::Faults&)) {
    emu::Faults f;
    set(f);
    return f;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FastForward : public ::testing::TestWithParam<Case> {};

TEST_P(FastForward, ChangesNothingButTheWallTime) {
    const Case& c = GetParam();
    emu::BootResult r[2];
    std::string vcd[2];
    for (int skip = 0; skip < 2; ++skip) {
        EepromFile ee, trace;
        ee.store(5);
        emu::BootOptions o;
        o.eeprom_file = ee.path();
        o.faults = c.faults;
        o.vcd_path = trace.path();
        o.fast_forward = skip == 1;
        o.time_limit_ms = c.ms;
        r[skip] = emu::boot(image_test::firmware(), o);
        vcd[skip] = contents(trace.path());
        std::filesystem::remove(trace.path());
    }
    const emu::BootResult& slow = r[0];
    const emu::BootResult& fast = r[1];
    ASSERT_EQ(slow.end, fast.end) << slow.summary() << "\n" << fast.summary();
    image_test::expect_same_boot(slow, fast);
    EXPECT_FALSE(vcd[0].empty());
    EXPECT_TRUE(vcd[0] == vcd[1]) << "the VCDs differ";

    EXPECT_EQ(slow.skipped_instructions, 0u);
    EXPECT_GT(fast.skipped_instructions, 0u);
    if (c.skips_most) {
        EXPECT_GT(fast.skipped_instructions, fast.instructions / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FastForward,
    ::testing::Values(Case{"Boot", {}, false},
                      Case{"BlinkCode", faults([](emu::Faults& f) { f.nack_data = true; }), true},
                      // The first 1.5 s of the 15 s the firmware waits for its START.
                      Case{"HeldBus", faults([](emu::Faults& f) { f.sda_low = true; }), true, 1500},
                      Case{"SlowWrite", faults([](emu::Faults& f) { f.write_cycle_ms = 40; }),
                           false},
                      // In the middle of the EEPROM's write cycle.
                      Case{"PowerCut", faults([](emu::Faults& f) {
                               f.write_cycle_ms = 400;
                               f.power_cut_us = 300'000;
                           }),
                           false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

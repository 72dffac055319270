// Second faults: a power cut in the boot that recovers from the first fault, judged
// against what the first left; the same in memory as from power-up on a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vboard/session/sweep.hpp"

namespace {

using emu::SweepOutcome;
using emu::SweepPoint;
using K = SweepPoint::Kind;

emu::SweepConfig config(bool from_snapshot) {
    emu::SweepConfig c;
    c.before.fill(0xFF);
    c.before[0] = 41;
    c.from_snapshot = from_snapshot;
    return c;
}

TEST(SweepPairs, EachPairGivesItsOutcome) {
    struct Case {
        SweepPoint point;
        const char* outcome;
        int count;  // EEPROM[0] at the end
        emu::BootResult::End end;
    };
    using End = emu::BootResult::End;
    // The write of the new count ends 33.47 ms into each boot.
    const Case cases[] = {
        {{K::PowerCut, 20'000, K::PowerCut, 20'000}, "old, then old", 41, End::PowerCut},
        {{K::PowerCut, 20'000, K::PowerCut, 40'000}, "old, then new", 42, End::PowerCut},
        {{K::PowerCut, 40'000, K::PowerCut, 20'000}, "new, then old", 42, End::PowerCut},
        {{K::PowerCut, 40'000, K::PowerCut, 40'000}, "new, then new", 43, End::PowerCut},
        {{K::PowerCut, 40'000, K::PowerCut, 95'000}, "new, then new", 43, End::PowerCut},
        {{K::PowerCutInsn, 0, K::PowerCutInsn, 0}, "old, then old", 41, End::PowerCut},
        {{K::PowerCutInsn, 3'000'000, K::PowerCutInsn, 1}, "new, then old", 42, End::PowerCut},
        {{K::PowerCutInsn, 3'000'000, K::PowerCutInsn, 3'000'000},
         "new, then new",
         43,
         End::PowerCut},
        // A refused word address: code 2 blinks and nothing is written; the next boot
        // counts on from the old count.
        {{K::Nack, 2, K::PowerCut, 40'000}, "old, then new", 42, End::PowerCut},
        {{K::Nack, 2, K::PowerCut, 20'000}, "old, then old", 41, End::PowerCut},
    };
    std::vector<SweepPoint> points;
    for (const Case& c : cases) points.push_back(c.point);
    const emu::SweepReport file = emu::sweep(image_test::firmware(), config(false), points, 5);
    const emu::SweepReport memory = emu::sweep(image_test::firmware(), config(true), points, 5);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Case& c = cases[i];
        const SweepOutcome& o = memory.outcomes[i];
        SCOPED_TRACE("pair " + std::to_string(i) + ": " + o.describe());
        EXPECT_EQ(o.describe(), c.outcome);
        EXPECT_EQ(o.count, c.count);
        EXPECT_EQ(o.end, c.end);
        EXPECT_NE(o.kind, SweepOutcome::Kind::Other);
        EXPECT_EQ(o, file.outcomes[i]) << file.outcomes[i].describe();
    }
}

TEST(SweepPairs, AFirstBootNeitherOldNorNewMakesThePairOther) {
    emu::SweepConfig c = config(true);
    c.boot.time_limit_ms = 20;  // every boot is given up while the LCD comes up
    const emu::SweepReport r =
        emu::sweep(image_test::firmware(), c, {{K::PowerCut, 50'000, K::PowerCutInsn, 10}}, 1);
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].kind, SweepOutcome::Kind::Other);
    EXPECT_EQ(r.outcomes[0].describe(), "OTHER (first boot left count 41), then old");
}

TEST(SweepPairs, TheTableShowsThePairAndJoinsTheSecondCuts) {
    const std::vector<SweepPoint> first = {{K::PowerCutInsn, 5}};
    std::string why;
    const auto second = emu::parse_power_cuts("20000:40000:10000", why);
    ASSERT_TRUE(second) << why;
    const std::vector<SweepPoint> points = emu::with_second_cuts(first, *second);
    ASSERT_EQ(points.size(), 3u);
    const emu::SweepReport r = emu::sweep(image_test::firmware(), config(true), points, 2);
    const std::string table = emu::sweep_table(points, r, emu::BootSurvey{});
    // The second boot's write ends at 33.47 ms, as the first's would.
    EXPECT_NE(table.find("\ncut at #5, then at 20000 to 30000 us (2)     power cut   41        "
                         "old, then old\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\ncut at #5, then at 40000 us                  power cut   42        "
                         "old, then new\n"),
              std::string::npos)
        << table;
}

}  // namespace

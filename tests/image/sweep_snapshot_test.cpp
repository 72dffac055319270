// Sweeps that take each point up from a snapshot of the clean boot give exactly what
// sweeps from power-up give.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vboard/session/sweep.hpp"

namespace {

using emu::SweepPoint;

emu::SweepConfig config(bool from_snapshot) {
    emu::SweepConfig c;
    c.before.fill(0xFF);
    c.before[0] = 41;
    c.from_snapshot = from_snapshot;
    return c;
}

void expect_same_sweeps(const std::vector<SweepPoint>& points, sim::Cycles start_at_least,
                        sim::Cycles start_at_most) {
    const emu::SweepReport slow = emu::sweep(image_test::firmware(), config(false), points, 4);
    const emu::SweepReport fast = emu::sweep(image_test::firmware(), config(true), points, 4);
    EXPECT_EQ(slow.start_time, 0u);
    EXPECT_GE(fast.start_time, start_at_least);
    EXPECT_LE(fast.start_time, start_at_most);
    ASSERT_EQ(fast.outcomes.size(), slow.outcomes.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("point " + std::to_string(i) + " at " + std::to_string(points[i].at));
        EXPECT_FALSE(slow.outcomes[i].lost);
        EXPECT_EQ(fast.outcomes[i], slow.outcomes[i])
            << fast.outcomes[i].describe() << " against " << slow.outcomes[i].describe();
    }
}

TEST(SweepFromSnapshot, PowerCutsOverTheEepromWorkAsFromPowerUp) {
    const emu::BootSurvey s = emu::survey(image_test::firmware(), config(false));
    ASSERT_TRUE(s.write_end && !s.acks.empty());
    // From before the first transaction to past the write cycle, with some odd steps.
    const std::uint64_t from = s.acks.front().time / sim::kCyclesPerUs - 300;
    const std::uint64_t to = *s.write_end / sim::kCyclesPerUs + 200;
    std::vector<SweepPoint> points;
    for (std::uint64_t t = from; t <= to; t += (to - from) / 37 + 1) {
        points.push_back({SweepPoint::Kind::PowerCut, t});
    }
    // At the first cut, or as soon after as a translated block begins: where the cut
    // itself takes effect.
    expect_same_sweeps(points, (from - 1000) * sim::kCyclesPerUs, from * sim::kCyclesPerUs + 1000);
}

TEST(SweepFromSnapshot, RefusedAcknowledgesWorkAsFromPowerUp) {
    const emu::BootSurvey s = emu::survey(image_test::firmware(), config(false));
    ASSERT_GE(s.acks.size(), 4u);
    // From the third acknowledge on: the snapshot lies between the second and third.
    std::vector<SweepPoint> points = emu::nack_points(s);
    points.erase(points.begin(), points.begin() + 2);
    expect_same_sweeps(points, s.acks[1].time, s.acks[2].time);
}

TEST(SweepFromSnapshot, ABootThatEndsBeforeThePointsRunsFromItsLastInstant) {
    // Cuts long after the boot went idle: each point is the clean boot, taken up just
    // before it idled.
    const emu::BootSurvey s = emu::survey(image_test::firmware(), config(false));
    ASSERT_TRUE(s.idle);
    const std::vector<SweepPoint> points = {{SweepPoint::Kind::PowerCut, 900'000},
                                            {SweepPoint::Kind::PowerCut, 950'000}};
    expect_same_sweeps(points, *s.idle - 2 * sim::kCyclesPerMs, *s.idle);
}

}  // namespace

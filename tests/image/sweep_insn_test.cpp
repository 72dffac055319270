// Power cuts just before an instruction: exact, as the GDB server's instruction positions
// are, and the same from the clean boot's snapshots in memory as from power-up on a file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"
#include "vboard/gdb/target.hpp"
#include "vboard/session/sweep.hpp"

namespace {

using emu::SweepOutcome;
using emu::SweepPoint;
using Insn = SweepPoint;

constexpr std::uint8_t kStored = 41;

emu::SweepConfig config(bool from_snapshot = true) {
    emu::SweepConfig c;
    c.before.fill(0xFF);
    c.before[0] = kStored;
    c.before[200] = 0x33;  // a byte the firmware must leave alone
    c.from_snapshot = from_snapshot;
    return c;
}

std::vector<SweepPoint> insn_range(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    std::string why;
    auto p = emu::parse_insn_cuts(
        std::to_string(from) + ":" + std::to_string(to) + ":" + std::to_string(step), 0, why);
    EXPECT_TRUE(p) << why;
    return p.value_or(std::vector<SweepPoint>{});
}

// The instruction count of a clean boot at time t.
std::uint64_t insn_at(sim::Cycles t) {
    const emu::SweepConfig c = config();
    emu::Session s(image_test::firmware(), emu::BootOptions{});
    s.set_eeprom(c.before);
    s.power_on();
    s.run_until(t);
    return s.machine().instructions();
}

// The EEPROM as a debugger leaves it: `monitor goto #n`, then the power cut.
emu::EepromBytes cut_under_gdb(std::uint64_t n) {
    emu::Image img = image_test::firmware();
    emu::Session s(img, emu::BootOptions{});
    s.set_eeprom(config().before);
    emu::gdb::Target t(s, img);
    const std::string said = t.monitor("goto #" + std::to_string(n), {});
    EXPECT_EQ(s.machine().instructions(), n) << said;
    s.power_off(true);
    return s.eeprom();
}

TEST(SweepInsn, ACutAtEachInstructionLeavesWhatGdbStoppedThereLeaves) {
    const emu::BootSurvey survey = emu::survey(image_test::firmware(), config());
    ASSERT_TRUE(survey.write_start && survey.write_end);
    // Every instruction around the end of the write cycle: the count moves on at one.
    const std::uint64_t end = insn_at(*survey.write_end);
    const std::vector<SweepPoint> around = insn_range(end - 400, end + 400, 1);
    const emu::SweepReport r = emu::sweep(image_test::firmware(), config(), around, 4);
    std::size_t flip = 0;
    for (std::size_t i = 0; i < around.size(); ++i) {
        ASSERT_FALSE(r.outcomes[i].lost);
        EXPECT_EQ(r.outcomes[i].end, emu::BootResult::End::PowerCut);
        if (r.outcomes[i].kind == SweepOutcome::Kind::New && flip == 0) flip = i;
        EXPECT_EQ(r.outcomes[i].kind, flip ? SweepOutcome::Kind::New : SweepOutcome::Kind::Old)
            << "cut at #" << around[i].at;
    }
    ASSERT_GT(flip, 0u) << "no instruction near the cycle's end commits";
    const std::uint64_t commit = around[flip].at;
    // A table of instructions: power-up, inside the write transaction, just before and
    // at the commit, and past it.
    const std::uint64_t start = insn_at(*survey.write_start);
    const std::vector<std::uint64_t> table = {
        0,          1,          start,  start + 1,  start + 997,
        commit - 2, commit - 1, commit, commit + 1, commit + 5000};
    std::vector<SweepPoint> points;
    for (std::uint64_t n : table) points.push_back({SweepPoint::Kind::PowerCutInsn, n});
    const emu::SweepReport t = emu::sweep(image_test::firmware(), config(), points, 3);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("cut at #" + std::to_string(table[i]) + ": " + t.outcomes[i].describe());
        const emu::EepromBytes gdb = cut_under_gdb(table[i]);
        EXPECT_EQ(t.outcomes[i].count, gdb[0]);
        EXPECT_EQ(t.outcomes[i].kind,
                  emu::classify(config().before, gdb, emu::BootResult::End::PowerCut));
        EXPECT_EQ(t.outcomes[i].kind,
                  table[i] < commit ? SweepOutcome::Kind::Old : SweepOutcome::Kind::New);
    }
}

TEST(SweepInsn, InMemoryPointsGiveWhatFileBackedOnesGive) {
    const emu::BootSurvey survey = emu::survey(image_test::firmware(), config());
    ASSERT_TRUE(survey.write_end && survey.idle);
    const std::uint64_t end = insn_at(*survey.write_end);
    // Instructions from power-up to past idle, the write's end among them; power cuts
    // in microseconds and refused acknowledges beside them.
    std::vector<SweepPoint> points = insn_range(0, survey.instructions + 3000, 211'111);
    for (std::uint64_t n : {end - 1, end, end + 1}) points.push_back({Insn::Kind::PowerCutInsn, n});
    for (std::uint64_t us : {1u, 22'470u, 33'470u, 33'472u, 90'000u}) {
        points.push_back({SweepPoint::Kind::PowerCut, us});
    }
    for (std::uint64_t k : {0u, 3u, 7u}) points.push_back({SweepPoint::Kind::Nack, k});
    const emu::SweepReport file = emu::sweep(image_test::firmware(), config(false), points, 6);
    const emu::SweepReport memory = emu::sweep(image_test::firmware(), config(true), points, 6);
    ASSERT_EQ(memory.outcomes.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("point " + std::to_string(i) + " at " + std::to_string(points[i].at) + ": " +
                     memory.outcomes[i].describe());
        EXPECT_FALSE(file.outcomes[i].lost);
        EXPECT_EQ(memory.outcomes[i], file.outcomes[i]) << file.outcomes[i].describe();
    }
}

TEST(SweepInsn, AllIsEveryInstructionOfTheCleanBoot) {
    const emu::BootSurvey survey = emu::survey(image_test::firmware(), config());
    // The boot's own count, as `vboard run` sums it up.
    const image_test::EepromFile file;
    std::ofstream(file.path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(config().before.data()), 256);
    emu::BootOptions o;
    o.eeprom_file = file.path();
    EXPECT_EQ(survey.instructions, emu::boot(image_test::firmware(), o).instructions_to_idle);
    struct Case {
        const char* spec;
        std::vector<std::uint64_t> at;  // empty: refused
    };
    const Case cases[] = {
        {"0:10:5", {0, 5, 10}}, {"9:9:1", {9}}, {"3:1:1", {}},
        {"0:10:0", {}},         {"al", {}},     {"0:9", {}},
        {"0:1e3:1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string why;
        const auto points = emu::parse_insn_cuts(c.spec, 100, why);
        if (c.at.empty()) {
            EXPECT_FALSE(points);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(points) << why;
        std::vector<std::uint64_t> at;
        for (const SweepPoint& p : *points) at.push_back(p.at);
        EXPECT_EQ(at, c.at);
    }
    std::string why;
    const auto all = emu::parse_insn_cuts("all", survey.instructions, why);
    ASSERT_TRUE(all) << why;
    ASSERT_EQ(all->size(), survey.instructions);
    EXPECT_EQ(all->front().at, 0u);
    EXPECT_EQ(all->back().at, survey.instructions - 1);
}

}  // namespace

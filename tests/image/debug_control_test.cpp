// The debugger's bookkeeping without a core: breakpoints, which accesses a watch stops
// for, what a step and a resume over a breakpoint decide, and the stop inside a block a
// snapshot keeps.
#include <gtest/gtest.h>

#include <vector>

#include "vboard/core/debug_control.hpp"

namespace {

using emu::DebugControl;
using emu::DebugStop;
using emu::Watch;
using Verdict = DebugControl::Verdict;

// Halfwords at 0, 2, ... as a fetch.
struct Code {
    std::vector<std::uint16_t> hw;
    std::uint16_t operator()(std::uint32_t a) const { return a / 2 < hw.size() ? hw[a / 2] : 0; }
};
const Code kNoIt{std::vector<std::uint16_t>(32, 0x2001)};  // MOVS r0, #1 throughout

TEST(DebugControl, BreakpointsAreSetOnceAndRemovedOnce) {
    DebugControl d;
    EXPECT_TRUE(d.add_breakpoint(0x100));
    EXPECT_FALSE(d.add_breakpoint(0x100));
    EXPECT_TRUE(d.add_breakpoint(0x200));
    EXPECT_TRUE(d.remove_breakpoint(0x100));
    EXPECT_FALSE(d.breakpoint_at(0x100));
    EXPECT_TRUE(d.breakpoint_at(0x200));
    EXPECT_FALSE(d.remove_breakpoint(0x100));
}

TEST(DebugControl, AResumeRunsOverTheBreakpointItStandsOnOnce) {
    DebugControl d;
    d.add_breakpoint(4);
    EXPECT_EQ(d.at_instruction(kNoIt, 4, 0).what, Verdict::Stop);
    d.stop.why = DebugStop::Why::Breakpoint;
    // Unicorn may come back to the instruction it was asked to stop before.
    EXPECT_EQ(d.at_instruction(kNoIt, 4, 4).what, Verdict::StopAgain);
    EXPECT_EQ(d.at_instruction(kNoIt, 6, 4).what, Verdict::Run);
    d.resume(true, 4);
    EXPECT_EQ(d.at_instruction(kNoIt, 4, 4).what, Verdict::Run);
    EXPECT_EQ(d.at_instruction(kNoIt, 4, 4).what, Verdict::Stop) << "the next pass hits it";
    d.resume(false, 4);  // taken up from a snapshot: one more hit
    EXPECT_EQ(d.at_instruction(kNoIt, 4, 4).why, DebugStop::Why::Breakpoint);
}

struct WatchCase {
    Watch kind;
    std::uint32_t addr, size;
    bool write;
    bool stops;
    std::uint32_t data_addr;
};

TEST(DebugControl, WatchesStopForOverlappingAccessesOfTheirKind) {
    const WatchCase cases[] = {
        {Watch::Write, 0x10000010, 4, true, true, 0x10000010},
        {Watch::Write, 0x10000010, 4, false, false, 0},
        {Watch::Read, 0x10000010, 4, true, false, 0},
        {Watch::Read, 0x10000012, 1, false, true, 0x10000012},
        {Watch::Access, 0x1000000E, 4, false, true, 0x10000010},  // reaches in from below
        {Watch::Access, 0x1000000C, 4, true, false, 0},           // ends just before
        {Watch::Access, 0x10000018, 4, true, false, 0},           // starts just after
        {Watch::Access, 0x10000014, 4, true, true, 0x10000014},
    };
    for (const WatchCase& c : cases) {
        DebugControl d;
        d.watches.push_back({0x10000010, 8, c.kind, 0});
        const auto hit = d.watch_match(c.addr, c.size, c.write);
        ASSERT_EQ(hit.has_value(), c.stops) << std::hex << c.addr << " write " << c.write;
        if (!hit) continue;
        EXPECT_EQ(hit->why, DebugStop::Why::Watch);
        EXPECT_EQ(hit->data_addr, c.data_addr);
        EXPECT_EQ(hit->write, c.write);
    }
}

TEST(DebugControl, AWatchHitStopsBeforeTheNextInstructionAndKeepsTheFirstAccess) {
    DebugControl d;
    d.watches.push_back({0x10000000, 4, Watch::Access, 0});
    d.watch_hit(0x10000000, 4, true);
    d.watch_hit(0x10000000, 4, false);  // the same instruction's second access
    const Verdict v = d.at_instruction(kNoIt, 8, 6);
    EXPECT_EQ(v.what, Verdict::Stop);
    EXPECT_EQ(v.why, DebugStop::Why::Watch);
    EXPECT_TRUE(d.stop.write);
    EXPECT_FALSE(d.watch_pending);
}

TEST(DebugControl, AStepStopsAfterOneInstructionOrAfterAWholeItBlock) {
    DebugControl d;
    d.stepping = true;
    EXPECT_EQ(d.at_instruction(kNoIt, 0, 0).what, Verdict::Run);
    EXPECT_EQ(d.at_instruction(kNoIt, 2, 0).why, DebugStop::Why::Step);

    // ITTE EQ: the IT instruction and its three, one of them 32-bit, then the next one.
    const Code it{{0xBF06, 0x2001, 0xF8D1, 0x0004, 0x2002, 0x2003}};
    EXPECT_EQ(emu::it_block_end(it, 0), 10u);
    EXPECT_FALSE(emu::it_block_end(it, 2));
    EXPECT_FALSE(emu::it_block_end(Code{{0xBF00}}, 0)) << "NOP is no IT";
    DebugControl s;
    s.stepping = true;
    for (const std::uint32_t a : {0u, 2u, 4u, 8u}) {
        EXPECT_EQ(s.at_instruction(it, a, 0).what, Verdict::Run) << a;
    }
    EXPECT_EQ(s.at_instruction(it, 10, 0).why, DebugStop::Why::Step);
}

TEST(DebugControl, OnlyAStopInsideABlockGoesIntoTheState) {
    DebugControl d;
    d.cut = {DebugControl::Cut::Arm, 0x100, 0x120, 0x100, 0x108, 8, 4};
    EXPECT_FALSE(d.mid_block()) << "armed at the block's start, nothing run yet";
    EXPECT_EQ(d.save(), DebugControl::State{});
    d.cut.from = 0x104;
    EXPECT_TRUE(d.mid_block());
    d.cut = {DebugControl::Cut::Inside, 0x100, 0x120, 0x100, 0x108, 0, 5};
    const DebugControl::State s = d.save();
    EXPECT_EQ(s, (DebugControl::State{true, 0x100, 0x120, 5}));

    DebugControl r;
    r.at_breakpoint = true;
    r.restore(s, 0x108);
    EXPECT_TRUE(r.mid_block());
    EXPECT_EQ(r.save(), s);
    EXPECT_EQ(r.cut.at, 0x108u);
    EXPECT_FALSE(r.at_breakpoint);
}

}  // namespace

// Exact instruction positions: a run stops at instruction N exactly, reaches the same
// state from any earlier snapshot, and a run that stopped anywhere goes on as if it had
// never stopped.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <vector>

#include "sim/board.hpp"
#include "tests/image/support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/snapshot.hpp"

namespace {

using image_test::firmware;

// The board and core as values, and the trace hash: everything a later run depends on.
struct State {
    emu::Machine::State core;
    sim::Board::Snapshot models;
};

State state_of(emu::Session& s) { return {s.machine().save(), s.board().save()}; }

void expect_same(const State& a, const State& b, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.core.timing.instructions, b.core.timing.instructions);
    EXPECT_EQ(a.core.pc, b.core.pc);
    EXPECT_EQ(a.core.regs, b.core.regs);
    EXPECT_EQ(a.core.xpsr, b.core.xpsr);
    EXPECT_EQ(a.core.timing.cycles, b.core.timing.cycles);
    EXPECT_EQ(a.core.hash, b.core.hash);
    EXPECT_EQ(a.core.exceptions.handler, b.core.exceptions.handler);
    EXPECT_EQ(a.core.exceptions.pending, b.core.exceptions.pending);
    EXPECT_TRUE(a.core.sram == b.core.sram) << "SRAM differs";
    EXPECT_TRUE(a.models == b.models) << "model state differs";
}

constexpr sim::Cycles kBootEnd = 90 * sim::kCyclesPerMs;  // past the boot's idle

TEST(Position, StopsAtTheCountAskedForAndRunsOnUnchanged) {
    emu::Session plain(firmware(), {});
    plain.power_on();
    plain.run_until(kBootEnd);
    const State want = state_of(plain);

    // Stops all over the boot, most of them inside translated blocks: 1 in 7 instructions
    // for a stretch, then scattered ones.
    emu::Session s(firmware(), {});
    s.power_on();
    std::vector<std::uint64_t> stops;
    for (std::uint64_t n = 200'000; n < 200'700; n += 7) stops.push_back(n);
    for (std::uint64_t n = 300'001; n < 3'200'000; n += 123'457) stops.push_back(n);
    for (std::uint64_t n : stops) {
        ASSERT_TRUE(s.run_to_instruction(n)) << n;
        ASSERT_EQ(s.machine().instructions(), n);
    }
    EXPECT_FALSE(s.run_to_instruction(stops.front())) << "a count behind is refused";
    s.run_until(kBootEnd);
    ASSERT_FALSE(s.fault()) << *s.fault();
    expect_same(state_of(s), want, "after the stops");
}

TEST(Position, ReachedAgainFromEveryEarlierSnapshot) {
    emu::Session s(firmware(), {});
    s.power_on();
    std::vector<emu::Snapshot> snaps;
    // Snapshots at block starts (by time) and inside blocks (by count).
    for (int i = 1; i <= 6; ++i) {
        s.run_until(std::uint64_t(i) * 7 * sim::kCyclesPerMs);
        snaps.push_back(s.save());
        ASSERT_TRUE(s.run_to_instruction(s.machine().instructions() + 12'345));
        snaps.push_back(s.save());
    }
    const std::uint64_t target = s.machine().instructions() + 50'001;
    ASSERT_TRUE(s.run_to_instruction(target));
    const State want = state_of(s);

    emu::Session fresh(firmware(), {});
    fresh.power_on();
    ASSERT_TRUE(fresh.run_to_instruction(target));
    expect_same(state_of(fresh), want, "from power-up");
    for (std::size_t i = 0; i < snaps.size(); ++i) {
        s.restore(snaps[i]);
        ASSERT_TRUE(s.run_to_instruction(target));
        expect_same(state_of(s), want, "from snapshot " + std::to_string(i));
    }
}

// One instruction at a time is the same as going there in one run.
TEST(Position, SingleStepsAgreeWithDirectRuns) {
    emu::Session s(firmware(), {});
    s.power_on();
    s.run_until(20 * sim::kCyclesPerMs);
    const emu::Snapshot start = s.save();
    const std::uint64_t n0 = start.instructions();
    std::vector<State> stepped;
    for (std::uint64_t k = 1; k <= 60; ++k) {
        ASSERT_TRUE(s.run_to_instruction(n0 + k));
        stepped.push_back(state_of(s));
    }
    for (int k = 60; k >= 1; k -= 7) {
        s.restore(start);
        ASSERT_TRUE(s.run_to_instruction(n0 + std::uint64_t(k)));
        expect_same(state_of(s), stepped[std::size_t(k - 1)], "step " + std::to_string(k));
    }
}

// The fixture's IT block spans two translated blocks under a SysTick every 30 cycles:
// single steps stop inside it with the IT bits kept, and its condition holds.
TEST(Position, StopsInsideAnItBlock) {
    const emu::Image img = emu::load_image(IT_BLOCK_ELF);
    sim::Board board;
    emu::Machine m(board, img);
    m.run_until(100'000);
    const emu::Machine::State start = m.save();
    const sim::Board::Snapshot board_start = board.save();
    int inside = 0;
    std::vector<std::uint32_t> pcs;
    for (int k = 1; k <= 2000; ++k) {
        ASSERT_TRUE(m.run_to_instruction(start.timing.instructions + std::uint64_t(k)));
        pcs.push_back(m.pc());
        const bool it_bits = (m.reg(UC_ARM_REG_XPSR) & 0x0600FC00) != 0;
        if (m.pc() == 0x3FE || m.pc() == 0x400) {
            EXPECT_TRUE(it_bits) << "at " << std::hex << m.pc();
            ++inside;
        }
    }
    EXPECT_GT(inside, 100);
    m.run_until(6'000'000);
    EXPECT_EQ(m.reg(UC_ARM_REG_R5), 0u) << "an IT block ran with its condition lost";
    sim::Board plain_board;
    emu::Machine plain(plain_board, img);
    plain.run_until(6'000'000);
    EXPECT_EQ(plain.trace_hash(), m.trace_hash()) << "the steps changed the run";
    EXPECT_EQ(plain.instructions(), m.instructions());
    EXPECT_EQ(plain.reg(UC_ARM_REG_R4), m.reg(UC_ARM_REG_R4));

    // The same stops again from the start, one run each.
    for (int k = 1; k <= 2000; k += 97) {
        board.restore(board_start);
        m.restore(start);
        ASSERT_TRUE(m.run_to_instruction(start.timing.instructions + std::uint64_t(k)));
        EXPECT_EQ(m.pc(), pcs[std::size_t(k - 1)]) << "step " << k;
    }
}

}  // namespace

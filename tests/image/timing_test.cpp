// The core's time without a core: instruction costs by encoding, block costs, the
// conversion to model cycles and the times register accesses see.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vboard/core/timing.hpp"

namespace {

using emu::BlockCost;
using emu::Timing;

struct Encoding {
    const char* what;
    std::uint16_t hw1, hw2;  // hw2 unused for a 16-bit instruction
    std::uint32_t cycles;
};

TEST(Timing, InstructionCostsByClass) {
    const Encoding cases[] = {
        {"MOVS r0, #1", 0x2001, 0, 1},
        {"ADDS r0, r1, r2", 0x1888, 0, 1},
        {"LDR r0, [pc, #4]", 0x4801, 0, 2},
        {"STR r0, [r1, r2]", 0x5088, 0, 2},
        {"LDR r0, [r1, #4]", 0x6848, 0, 2},
        {"STRB r0, [r1]", 0x7008, 0, 2},
        {"LDRH r0, [r1]", 0x8808, 0, 2},
        {"STR r0, [sp, #4]", 0x9001, 0, 2},
        {"PUSH {r4, r5, lr}", 0xB530, 0, 4},
        {"POP {r4, pc}", 0xBD10, 0, 3},
        {"STMIA r0!, {r1, r2}", 0xC006, 0, 3},
        {"B .", 0xE7FE, 0, 1},  // the refill is charged apart
        {"LDR.W r0, [r1, #4]", 0xF8D1, 0x0004, 2},
        {"STRD r0, r1, [sp]", 0xE9CD, 0x0100, 3},
        {"LDMIA.W r0, {r1-r4}", 0xE890, 0x001E, 5},
        {"UDIV r0, r1, r2", 0xFBB1, 0xF0F2, 6},
        {"SDIV r0, r1, r2", 0xFB91, 0xF0F2, 6},
        {"MUL.W r0, r1, r2", 0xFB01, 0xF002, 1},
        {"BL", 0xF000, 0xF800, 1},
    };
    for (const Encoding& e : cases) {
        const bool wide = emu::wide(e.hw1);
        EXPECT_EQ(wide ? emu::cycles32(e.hw1, e.hw2) : emu::cycles16(e.hw1), e.cycles) << e.what;
        EXPECT_EQ(wide, e.hw2 != 0) << e.what;
    }
}

// Halfwords at 0, 2, ... as a fetch.
struct Code {
    std::vector<std::uint16_t> hw;
    std::uint16_t operator()(std::uint32_t a) const { return a / 2 < hw.size() ? hw[a / 2] : 0; }
};

TEST(Timing, BlockCostSumsItsInstructionsAndKnowsTheBranchToItself) {
    // LDR r0,[r1]; UDIV r0,r1,r2; PUSH {r4,lr}; BNE back
    const Code code{{0x6808, 0xFBB1, 0xF0F2, 0xB510, 0xD1FA}};
    const BlockCost c = emu::block_cost(code, 0, 10);
    EXPECT_EQ(c.size, 10);
    EXPECT_EQ(c.instructions, 4);
    EXPECT_EQ(c.cycles, 2 + 6 + 3 + 1);
    EXPECT_FALSE(c.self_branch);
    EXPECT_EQ(emu::address_after(code, 0, 2), 6u);

    EXPECT_TRUE(emu::block_cost(Code{{0xE7FE}}, 0, 2).self_branch);
    EXPECT_TRUE(emu::block_cost(Code{{0xF7FF, 0xBFFE}}, 0, 4).self_branch);
    // The same halfword as the tail of a longer block is no idle loop.
    EXPECT_FALSE(emu::block_cost(Code{{0x2001, 0xE7FE}}, 0, 4).self_branch);
}

TEST(Timing, SlowClockCarriesTheRemainderAndANewRateDropsIt) {
    Timing t;
    EXPECT_EQ(t.scaled(5), 5u);  // at 72 MHz a core cycle is a model cycle
    t.set_core_hz(12'000'000);
    EXPECT_EQ(t.scaled(1), 6u);
    t.set_core_hz(48'000'000);  // 1.5 model cycles each
    sim::Cycles sum = 0;
    for (int i = 0; i < 4; ++i) sum += t.scaled(1);
    EXPECT_EQ(sum, 6u);
    EXPECT_EQ(t.scaled(1), 1u);
    EXPECT_EQ(t.s.core_frac, 24'000'000u);
    t.set_core_hz(48'000'000);  // the same rate keeps it
    EXPECT_EQ(t.s.core_frac, 24'000'000u);
    t.set_core_hz(sim::kCoreHz);
    EXPECT_EQ(t.s.core_frac, 0u);
}

TEST(Timing, ChargeAndTheTimesItsAccessesSee) {
    Timing t;
    t.s.cycles = 100;
    BlockCost c;
    c.size = 6;
    c.cycles = 3;
    c.instructions = 2;
    t.charge(c, 0x200, 6);
    EXPECT_EQ(t.s.cycles, 103u);
    EXPECT_EQ(t.s.instructions, 2u);
    EXPECT_EQ(t.s.expected_next, 0x206u);
    EXPECT_EQ(t.block_addr, 0x200u);
    // One cycle per earlier access, never past the block's last cycle.
    EXPECT_EQ(t.access_time(), 100u);
    EXPECT_EQ(t.access_time(), 101u);
    EXPECT_EQ(t.access_time(), 102u);
    EXPECT_EQ(t.access_time(), 102u);
    t.charge(c, 0x206, 6);
    EXPECT_EQ(t.access_time(), 103u);  // the next block starts counting afresh
}

}  // namespace

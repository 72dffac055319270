// The fast-forward's recognition and arithmetic without a core: which code is a counting
// loop, how many passes it has left, the trace hash over many passes of a recorded one,
// and how a head that did more than wait is tried less often.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "vboard/core/fast_forward.hpp"

namespace {

using emu::FastForward;

// Halfwords from `base` on, as a fetch.
struct Code {
    std::uint32_t base;
    std::vector<std::uint16_t> hw;
    std::uint16_t operator()(std::uint32_t a) const {
        const std::uint32_t i = (a - base) / 2;
        return a >= base && i < hw.size() ? hw[i] : 0;
    }
};

// The blink unit's shape: for (i = 0; i < n; ++i), i at [sp, #4] and in r3, n in r2:
//   0x100 STR r3,[sp,#4]; LDR r3,[sp,#4]; CMP r3,r2; BLT 0x10C
//   0x108 (after the loop) ...
//   0x10C LDR r3,[sp,#4]; ADDS r3,#1; B 0x100
Code blink(std::uint16_t cmp = 0x4293, std::uint16_t bcc = 0xDB01, std::uint16_t adds = 0x3301,
           std::uint16_t back = 0xE7F6) {
    return {0x100, {0x9301, 0x9B01, cmp, bcc, 0x2000, 0xBF00, 0x9B01, adds, back}};
}

TEST(FastForwardParts, RecognisesTheCountingLoop) {
    FastForward::CounterLoop l;
    ASSERT_TRUE(FastForward::counter_shape(blink(), 0x100, l));
    EXPECT_EQ(l.rt, 3u);
    EXPECT_EQ(l.rb, 2);
    EXPECT_EQ(l.cond, FastForward::kLt);
    EXPECT_EQ(l.sp_offset, 4u);
    EXPECT_EQ(l.x, 0x10Cu);

    FastForward::CounterLoop imm;
    ASSERT_TRUE(FastForward::counter_shape(blink(0x2B0A), 0x100, imm)) << "CMP r3, #10";
    EXPECT_EQ(imm.rb, -1);
    EXPECT_EQ(imm.imm, 10u);
}

TEST(FastForwardParts, RefusesLoopsOfAnotherShape) {
    struct Case {
        const char* what;
        Code code;
    };
    const Case cases[] = {
        {"counts by two", blink(0x4293, 0xDB01, 0x3302)},
        {"compares the counter with itself", blink(0x429B)},
        {"continues while greater or equal", blink(0x4293, 0xDA01)},
        {"branches back elsewhere", blink(0x4293, 0xDB01, 0x3301, 0xE7F5)},
        {"increments another register", blink(0x4293, 0xDB01, 0x3201)},
    };
    for (const Case& c : cases) {
        FastForward::CounterLoop l;
        EXPECT_FALSE(FastForward::counter_shape(c.code, 0x100, l)) << c.what;
    }
    FastForward::CounterLoop l;
    EXPECT_FALSE(FastForward::counter_shape(blink(), 0x102, l)) << "not at its head";
    EXPECT_FALSE(FastForward::counter_shape(Code{emu::kFlashSize - 6, {}}, emu::kFlashSize - 6, l))
        << "past the end of flash";
}

TEST(FastForwardParts, PassesLeftByCondition) {
    constexpr std::uint64_t kForever = ~0ull;
    struct Case {
        std::uint8_t cond;
        std::uint32_t v, bound;
        std::uint64_t passes;
    };
    const Case cases[] = {
        {FastForward::kNe, 3, 10, 7},
        {FastForward::kNe, 10, 3, 0xFFFFFFF9u},  // round the counter's wrap
        {FastForward::kNe, 5, 5, 0},
        {FastForward::kLo, 3, 10, 7},
        {FastForward::kLo, 10, 3, 0},
        {FastForward::kLo, 0xFFFFFFFEu, 0xFFFFFFFFu, 1},
        {FastForward::kLt, 0xFFFFFFFEu, 2, 4},  // -2 up to 2
        {FastForward::kLt, 2, 0xFFFFFFFEu, 0},
        {FastForward::kLs, 3, 10, 8},
        {FastForward::kLs, 11, 10, 0},
        {FastForward::kLs, 0, 0xFFFFFFFFu, kForever},
        {FastForward::kLe, 0xFFFFFFFFu, 1, 3},  // -1, 0, 1
        {FastForward::kLe, 0, 0x7FFFFFFF, kForever},
        {0x0, 1, 10, 0},  // EQ: no counting-up loop
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FastForward::passes_left(c.cond, c.v, c.bound), c.passes)
            << "cond " << int(c.cond) << " v " << c.v << " bound " << c.bound;
    }
}

TEST(FastForwardParts, PassMapPowerIsThePassesMixedOneByOne) {
    struct Access {
        sim::Cycles t;
        std::uint32_t addr, value;
    };
    const Access pass[] = {{1, 0x40040000, 0x1234}, {5, 0x40000010, 0x80}};
    FastForward::PassMap m;
    for (const Access& a : pass) m.add_read(a.t, a.addr, a.value);
    m.per = 9;
    for (const std::uint64_t n : {0ull, 1ull, 2ull, 7ull, 1000ull}) {
        const sim::Cycles t0 = 123456789;
        std::uint64_t h = emu::kTraceSeed;
        for (std::uint64_t i = 0; i < n; ++i) {
            for (const Access& a : pass) {
                h = emu::trace_mix(h, t0 + i * m.per + a.t);
                h = emu::trace_mix(h, std::uint64_t(a.addr) << 1);
                h = emu::trace_mix(h, a.value);
            }
        }
        EXPECT_EQ(FastForward::power(m, n).apply(emu::kTraceSeed, t0), h) << n << " passes";
    }
}

// A register access is mixed in one reduction: the same hash as three mixes, at the
// edges of the modulus and of the values an access has.
TEST(FastForwardParts, OneStepMixOfAnAccessIsThreeMixes) {
    const std::uint64_t p = emu::kTraceModulus;
    for (std::uint64_t h : {std::uint64_t{0}, emu::kTraceSeed, p - 1}) {
        for (std::uint64_t t : {std::uint64_t{0}, p - 1, p, p + 5, ~std::uint64_t{0}}) {
            for (std::uint64_t where : {std::uint64_t{0}, (std::uint64_t{1} << 33) - 1}) {
                for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFF}}) {
                    const std::uint64_t three =
                        emu::trace_mix(emu::trace_mix(emu::trace_mix(h, t), where), v);
                    EXPECT_EQ(emu::trace_mix3(h, t, where, v), three) << h << " " << t;
                }
            }
        }
    }
}

// The registers a pass may write decide which are read back and compared: one left out
// would let a loop that changes it be skipped as if it only waited.
TEST(FastForwardParts, WrittenRegistersByEncoding) {
    using Mask = FastForward::RegMask;
    constexpr Mask x = FastForward::kXpsr, all = FastForward::kAllRegs;
    auto r = [](unsigned n) { return Mask{1} << n; };
    struct Case {
        const char* what;
        std::uint16_t hw1, hw2;
        Mask written;
    } const cases[] = {
        {"lsls r3, r2, #4", 0x0113, 0, r(3) | x},
        {"adds r1, r1, #1", 0x1C49, 0, r(1) | x},
        {"movs r5, #7", 0x2507, 0, r(5) | x},
        {"cmp r6, #1", 0x2E01, 0, x},
        {"tst r2, r3", 0x421A, 0, x},
        {"ands r2, r3", 0x401A, 0, r(2) | x},
        {"mov r8, r1", 0x4688, 0, r(8)},
        {"mov sp, r1", 0x468D, 0, r(13)},
        {"bx lr", 0x4770, 0, 0},
        {"blx r3", 0x4798, 0, r(14)},
        {"ldr r2, [pc, #8]", 0x4A02, 0, r(2) | x},
        {"ldr r3, [r2, r1]", 0x5853, 0, r(3) | x},
        {"str r3, [r2, r1]", 0x5053, 0, 0},
        {"ldr r3, [r2, #4]", 0x6853, 0, r(3) | x},
        {"strb r3, [r2]", 0x7013, 0, 0},
        {"ldrh r0, [r1]", 0x8808, 0, r(0) | x},
        {"ldr r4, [sp, #4]", 0x9C01, 0, r(4) | x},
        {"str r4, [sp, #4]", 0x9401, 0, 0},
        {"sub sp, #8", 0xB082, 0, r(13)},
        {"cbz r0, +4", 0xB110, 0, 0},
        {"uxtb r1, r2", 0xB2D1, 0, r(1) | x},
        {"push {r4, lr}", 0xB510, 0, r(13)},
        {"pop {r4, pc}", 0xBD10, 0, r(13) | r(4)},
        {"cpsid i", 0xB672, 0, all},
        {"it eq", 0xBF08, 0, x},
        {"ldmia r0!, {r1, r2}", 0xC806, 0, r(0) | r(1) | r(2)},
        {"bne -4", 0xD1FC, 0, 0},
        {"svc 0", 0xDF00, 0, all},
        {"b -2", 0xE7FE, 0, 0},
        {"bl", 0xF000, 0xF800, r(14)},
        {"b.w", 0xF000, 0xB800, 0},
        {"beq.w", 0xF000, 0x8000, 0},
        {"msr primask, r0", 0xF380, 0x8810, all},
        {"ldr.w r3, [r2, #0x400]", 0xF8D2, 0x3400, r(2) | r(3) | x},
        {"str.w r3, [r2, #-4]!", 0xF842, 0x3D04, r(2) | x},
        {"ldrd r2, r3, [r0]", 0xE9D0, 0x2300, r(0) | r(2) | r(3)},
        {"stmdb sp!, {r4, lr}", 0xE92D, 0x4010, r(13) | r(4) | r(14)},
        {"orr.w r1, r1, r2", 0xEA41, 0x0102, r(1) | x},
        {"movw r1, #0x1234", 0xF241, 0x2134, r(1) | x},
        {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, r(0) | x},
        {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, r(0) | r(1) | x},
        {"cdp (coprocessor)", 0xEE00, 0x0000, all},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FastForward::written_by(c.hw1, c.hw2), c.written) << c.what;
    }
}

TEST(FastForwardParts, AHeadThatFailsWaitsLongerEachTimeUpToALimit) {
    FastForward ff;
    ff.head = 0x200;
    std::vector<int> waits;
    for (int i = 0; i < 10; ++i) {
        ff.recording = true;
        ff.fail();
        EXPECT_FALSE(ff.recording);
        waits.push_back(ff.heads[0x100].wait);
    }
    EXPECT_EQ(waits, (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 255, 255}));
    ff.forget();
    EXPECT_EQ(ff.heads[0x100].wait, 0);
}

TEST(FastForwardParts, AReadThatIsNoQuietOneSpoilsThePass) {
    FastForward ff;
    ff.steps.push_back({});
    ff.read(0, 0x40000000, 1, true);
    ff.read(1, 0x40000004, 2, true);
    EXPECT_FALSE(ff.dirty);
    EXPECT_EQ(ff.steps.back().reads, 2);
    ff.read(2, 0x40000008, 3, false);
    EXPECT_TRUE(ff.dirty);
    EXPECT_EQ(ff.reads.size(), 2u);
}

}  // namespace

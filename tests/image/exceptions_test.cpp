// Exception bookkeeping without a core: what pends, which one is taken first, and the
// frame stacked on entry and unstacked on return.
#include <gtest/gtest.h>

#include "vboard/core/exceptions.hpp"

namespace {

using emu::Exceptions;

TEST(Exceptions, LowestNumberGoesFirstAndOnlyFromThreadMode) {
    Exceptions e;
    EXPECT_FALSE(e.due());
    e.pend(31);  // an IRQ
    e.pend(15);  // SysTick
    e.pend(15);  // pended twice is taken once
    ASSERT_TRUE(e.due());
    EXPECT_EQ(e.next(), 15);
    e.entered(15);
    EXPECT_EQ(e.s.handler, 15);
    EXPECT_FALSE(e.due()) << "a handler runs to its return before the next is taken";
    e.returned(0x01000000);  // back to thread mode
    ASSERT_TRUE(e.due());
    EXPECT_EQ(e.next(), 31);
    e.entered(31);
    e.returned(0x01000000);
    EXPECT_FALSE(e.due());
    EXPECT_EQ(e.taken(15), 1u);
    EXPECT_EQ(e.taken(31), 1u);
}

TEST(Exceptions, NumbersNoExceptionHasAreIgnored) {
    Exceptions e;
    for (const int n : {0, -1, 64, 1000}) e.pend(n);
    EXPECT_FALSE(e.due());
    EXPECT_EQ(e.taken(-1), 0u);
    EXPECT_EQ(e.taken(64), 0u);
}

TEST(Exceptions, ReturnFromANestedFrameRestoresItsNumber) {
    Exceptions e;
    e.entered(11);
    e.returned(0x21000000u | 15);  // a frame stacked in SysTick's handler
    EXPECT_EQ(e.s.handler, 15);
}

struct FrameCase {
    std::uint32_t sp;
    std::uint32_t frame;  // where the eight words go
    bool padded;
};

TEST(Exceptions, FrameIsEightByteAlignedAndItsPaddingUndoneOnReturn) {
    const std::array<std::uint32_t, 6> regs{1, 2, 3, 4, 12, 0x0800};
    const std::uint32_t xpsr = 0xF9000000u | 0x0600FC00u;  // NZCVQ, in an IT block
    for (const FrameCase& c :
         {FrameCase{0x10001FF8, 0x10001FD8, false}, FrameCase{0x10001FFC, 0x10001FD8, true}}) {
        const Exceptions::Frame f = Exceptions::entry_frame(15, c.sp, regs, 0x1234, xpsr);
        EXPECT_EQ(f.sp, c.frame) << std::hex << c.sp;
        const std::array<std::uint32_t, 8> words{
            1, 2, 3, 4, 12, 0x0800, 0x1234, xpsr | (c.padded ? emu::kXpsrStackAligned : 0u)};
        EXPECT_EQ(f.words, words) << std::hex << c.sp;
        // The handler starts with the flags, the Thumb bit and its number; no IT state.
        EXPECT_EQ(f.xpsr, 0xF8000000u | emu::kXpsrThumb | 15u);
        EXPECT_EQ(Exceptions::sp_after_return(f.sp, f.words[7]), c.sp) << std::hex << c.sp;
        EXPECT_EQ(Exceptions::xpsr_after_return(f.words[7]), xpsr) << std::hex << c.sp;
    }
}

TEST(Exceptions, ReturnKeepsTheThumbBitAStackedXpsrLost) {
    EXPECT_EQ(Exceptions::xpsr_after_return(0x20000000u), 0x21000000u);
}

}  // namespace

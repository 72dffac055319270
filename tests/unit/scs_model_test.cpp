/*
 * Checks the model of the core's system registers against exact numbers: SysTick's count and
 * exceptions, the NVIC enable words, SHCSR, ICSR, AIRCR and the cycle counter. A test writes
 * registers, moves the clock by hand, then compares what it reads back or the times collected in
 * raised. Expected SysTick times mostly count from t0, which start() takes as it enables the
 * timer. The clock rates are plain fields read through callbacks, so a test can change them
 * midway.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/scs.hpp"

namespace {

using C = sim::Scs;

class ScsModelTest : public ::testing::Test {
protected:
    // Clearing the current value before enabling makes the first count load the reload value, so
    // the first wrap comes reload + 1 counts after t0: with 99 at the model's own rate, at t0 +
    // 100.
    void start(std::uint32_t reload, std::uint32_t csr = 0x7) {
        scs.write(C::SYST_RVR, reload);
        scs.write(C::SYST_CVR, 0);
        scs.write(C::SYST_CSR, csr);
        t0 = clock.now();
    }

    sim::Clock clock;
    sim::Flags flags;
    std::vector<sim::Cycles> raised;
    std::uint64_t core_hz = 72'000'000;
    std::uint64_t ref_hz = 72'000'000;
    // Declared after the clock, the flags and the fields its callbacks use, so those are built
    // first and destroyed last.
    sim::Scs scs{clock, flags,
                 [this](int n) {
                     EXPECT_EQ(n, 15);
                     raised.push_back(clock.now());
                 },
                 [this] { return core_hz; }, [this] { return ref_hz; }};
    sim::Cycles t0 = 0;
};

// Nothing reads the timer here: model time alone makes it run.
TEST_F(ScsModelTest, PendsSysTickEveryReloadPlusOneCycles) {
    clock.advance(123);
    start(71999);
    clock.advance(3 * 72000);
    EXPECT_EQ(raised, (std::vector<sim::Cycles>{t0 + 72000, t0 + 144000, t0 + 216000}));
}

TEST_F(ScsModelTest, CurrentValueCountsDownAndReloadsAfterZero) {
    start(99);
    struct Case {
        sim::Cycles at;
        std::uint32_t value;
    };
    // The value is (100 - at % 100) % 100: at 250 two periods have passed and 50 counts of the
    // third, which leaves 50.
    const Case cases[] = {{0, 0}, {1, 99}, {2, 98}, {99, 1}, {100, 0}, {101, 99}, {250, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        clock.advance_to(t0 + c.at);
        EXPECT_EQ(scs.read(C::SYST_CVR), c.value);
    }
}

TEST_F(ScsModelTest, CountflagSetsOnWrapAndClearsOnReadOrCurrentValueWrite) {
    start(9, 0x5);  // no TICKINT
    clock.advance(9);
    EXPECT_EQ(scs.read(C::SYST_CSR), 0x5u);
    clock.advance(1);
    EXPECT_EQ(scs.read(C::SYST_CSR), 0x10005u);
    EXPECT_EQ(scs.read(C::SYST_CSR), 0x5u);  // the read cleared it
    // Ten more cycles wrap the timer and set the flag again, so that the write has something to
    // clear.
    clock.advance(10);
    scs.write(C::SYST_CVR, 1234);
    EXPECT_EQ(scs.read(C::SYST_CSR), 0x5u);
    EXPECT_EQ(scs.read(C::SYST_CVR), 0u);
    EXPECT_TRUE(raised.empty());
}

TEST_F(ScsModelTest, CurrentValueWriteRestartsThePeriod) {
    start(99);
    clock.advance(60);
    scs.write(C::SYST_CVR, 0);
    const sim::Cycles restart = clock.now();
    clock.advance(200);
    EXPECT_EQ(raised, (std::vector<sim::Cycles>{restart + 100, restart + 200}));
}

TEST_F(ScsModelTest, NewReloadTakesEffectAtTheNextReload) {
    start(99);
    clock.advance(50);
    scs.write(C::SYST_RVR, 9);
    // The running period still ends at 100; the two after it take 9 + 1 cycles each.
    clock.advance(50 + 10 + 10);
    EXPECT_EQ(raised, (std::vector<sim::Cycles>{t0 + 100, t0 + 110, t0 + 120}));
}

TEST_F(ScsModelTest, StopsWhenDisabledOrWithReloadZero) {
    start(99);
    clock.advance(30);
    scs.write(C::SYST_CSR, 0x6);  // ENABLE off
    clock.advance(1000);
    // 100 - 30 = 70, unchanged after 1000 idle cycles; once enabled again the timer needs just
    // those 70 to wrap.
    EXPECT_EQ(scs.read(C::SYST_CVR), 70u);
    EXPECT_TRUE(raised.empty());
    scs.write(C::SYST_CSR, 0x7);  // counting on from where it stopped
    clock.advance(70);
    EXPECT_EQ(raised.size(), 1u);

    raised.clear();
    start(0);
    clock.advance(1000);
    EXPECT_TRUE(raised.empty());
}

TEST_F(ScsModelTest, CountsTheClockItIsGiven) {
    core_hz = 12'000'000;  // the IRC: one count per 6 model cycles
    start(99);
    clock.advance(600);
    EXPECT_EQ(raised, (std::vector<sim::Cycles>{t0 + 600}));

    raised.clear();
    ref_hz = 36'000'000;
    // CLKSOURCE is clear, so ref_hz sets the pace: 72 / 36 = 2 model cycles a count, 200 for 100
    // counts.
    start(99, 0x3);  // reference clock
    clock.advance(200);
    EXPECT_EQ(raised, (std::vector<sim::Cycles>{t0 + 200}));

    raised.clear();
    ref_hz = 0;  // SYSTICKCLKDIV 0: no reference clock
    start(99, 0x3);
    clock.advance(10000);
    EXPECT_TRUE(raised.empty());
}

TEST_F(ScsModelTest, NvicSetAndClearEnableWords) {
    scs.write(C::NVIC_ISER0, 0x1);
    scs.write(C::NVIC_ISER0, 0x80000000);  // zero bits change nothing
    scs.write(C::NVIC_ISER0 + 4, 0xFFFFFFFF);
    EXPECT_EQ(scs.read(C::NVIC_ISER0), 0x80000001u);
    EXPECT_EQ(scs.read(C::NVIC_ISER0 + 4), 0x03FFFFFFu);  // IRQs up to 57 only
    EXPECT_TRUE(scs.irq_enabled(0));
    EXPECT_TRUE(scs.irq_enabled(57));
    EXPECT_FALSE(scs.irq_enabled(1));

    scs.write(C::NVIC_ICER0, 0x1);
    EXPECT_EQ(scs.read(C::NVIC_ICER0), 0x80000000u);
    EXPECT_FALSE(scs.irq_enabled(0));

    scs.write(C::NVIC_ISER0 + 60, 0xFFFFFFFF);  // ISER15: no interrupts there
    EXPECT_EQ(scs.read(C::NVIC_ISER0 + 60), 0u);
    EXPECT_FALSE(flags.any());
}

TEST_F(ScsModelTest, ShcsrKeepsItsImplementedBits) {
    scs.write(C::SHCSR, 0xFFFFFFFF);
    EXPECT_EQ(scs.read(C::SHCSR), 0x0007FD8Bu);
    scs.write(C::SHCSR, 0x10000);
    EXPECT_EQ(scs.shcsr(), 0x10000u);
    scs.read(0xC00);
    EXPECT_EQ(flags.count("scs-unmodelled"), 1u);
}

TEST_F(ScsModelTest, IcsrShowsTheCoresExceptions) {
    struct Case {
        const char* name;
        int active;
        std::uint64_t pending;
        std::uint32_t icsr;
    };
    // The active exception sits in the low bits and the pending one from bit 12, where IRQ n is
    // exception 16 + n. IRQ 3 is thus 19, or 0x13000, plus bit 22 for a pending interrupt and
    // 0x80F for the active SysTick: 0x0041380F.
    const Case cases[] = {
        {"thread mode, nothing pending", 0, 0, 0},
        {"in SysTick", 15, 0, 0x80F},
        {"SysTick pending in thread mode", 0, 1ull << 15, 0x0400F000},
        {"IRQ 3 pending in SysTick", 15, 1ull << 19, 0x0041380F},
        {"PendSV and SysTick pending: the lower number first", 0, 3ull << 14, 0x1400E000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scs.core = {[&] { return c.active; }, [&] { return c.pending; }, {}};
        EXPECT_EQ(scs.read(C::ICSR), c.icsr);
    }
    EXPECT_FALSE(flags.any());
}

TEST_F(ScsModelTest, AircrTakesOnlyWritesWithItsKey) {
    // The upper half lacks 0x05FA, so neither the priority group nor the reset request in the low
    // half is taken. Reads show 0xFA05 there instead.
    scs.write(C::AIRCR, 0x00000704);
    EXPECT_EQ(scs.read(C::AIRCR), 0xFA050000u);
    EXPECT_FALSE(scs.reset_requested());
    scs.write(C::AIRCR, 0x05FA0300);
    EXPECT_EQ(scs.read(C::AIRCR), 0xFA050300u);  // PRIGROUP
    EXPECT_FALSE(scs.reset_requested());
    scs.write(C::AIRCR, 0x05FA0004);
    EXPECT_TRUE(scs.reset_requested());
}

TEST_F(ScsModelTest, CyccntCountsCoreCyclesOnlyWithTrcena) {
    constexpr std::uint32_t kDwtCtrl = 0x1000, kCyccnt = 0x1004;
    scs.ppb_write(kDwtCtrl, 1);
    clock.advance(600);
    EXPECT_EQ(scs.cyccnt(), 0u);  // DEMCR.TRCENA off: the DWT does not count
    scs.write(C::DEMCR, C::kTrcEna);
    clock.advance(600);
    EXPECT_EQ(scs.ppb_read(kCyccnt), 600u);
    core_hz = 12'000'000;  // the IRC: one core cycle every 6 model cycles
    // Counting goes on from the written value: 10 + 600 / 6 = 110.
    scs.ppb_write(kCyccnt, 10);
    clock.advance(600);
    EXPECT_EQ(scs.ppb_read(kCyccnt), 110u);
    scs.ppb_write(kDwtCtrl, 0);
    clock.advance(600);
    EXPECT_EQ(scs.ppb_read(kCyccnt), 110u);
}

}  // namespace

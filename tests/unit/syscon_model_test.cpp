/*
 * Drives the simulated system control block through register writes, as a driver would, and checks
 * clocks, PLL lock, resets and recorded flags. A Chip ties together a clock, a flag record and the
 * block under test. Selections take effect through an update-enable edge, and lock comes from
 * advancing the model clock, so the tests wait without real time passing. Most tests act on the
 * fixture's own Chip, while table tests build a fresh one per case so that no setting or flag
 * carries over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/syscon.hpp"

namespace {

using S = sim::Syscon;

// One system control block on its own clock, with the steps a driver would take.
struct Chip {
    std::uint32_t rd(std::uint32_t off) { return syscon.read(off); }
    void wr(std::uint32_t off, std::uint32_t v) { syscon.write(off, v); }
    // A set bit powers a part down, so clearing it powers the part up. Reading first keeps the
    // other bits, among them the reserved ones that must not change.
    void pd_clear(std::uint32_t bits) { wr(S::PDRUNCFG, rd(S::PDRUNCFG) & ~bits); }
    void pd_set(std::uint32_t bits) { wr(S::PDRUNCFG, rd(S::PDRUNCFG) | bits); }
    // Writing 0 first guarantees a 0 to 1 edge whatever the enable held before; a lone 1 over a 1
    // would leave the old source in use.
    void update(std::uint32_t uen) {
        wr(uen, 0);
        wr(uen, 1);
    }
    bool locked() { return rd(S::SYSPLLSTAT) & 1u; }
    void wait_lock() { clock.advance(S::kPllLockCycles); }

    // The crystal up, the PLL on it with the given setting, powered.
    void pll_on_crystal(std::uint32_t ctrl) {
        pd_clear(1u << 5);
        wr(S::SYSPLLCLKSEL, 1);
        update(S::SYSPLLCLKUEN);
        wr(S::SYSPLLCTRL, ctrl);
        // The PLL is powered last, so it starts with its input and setting already in place.
        pd_clear(1u << 7);
    }

    // Members are initialised in declaration order and syscon is built from clock and flags, so
    // both must stay above it.
    sim::Clock clock;
    sim::Flags flags;
    sim::Syscon syscon{clock, flags};
};

class SysconModelTest : public ::testing::Test, protected Chip {};

TEST_F(SysconModelTest, ResetValues) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t value;
    };
    // In 0x485F bit 6 is set and bit 16 clear, which is what the clocked() checks below expect. In
    // 0xEDF0 bits 4 to 7 are set, so the crystal (5), the watchdog oscillator (6) and the PLL (7)
    // start powered down.
    const Case cases[] = {
        {S::PRESETCTRL, 0},         {S::SYSPLLCTRL, 0},    {S::SYSPLLSTAT, 0},
        {S::SYSOSCCTRL, 0},         {S::SYSPLLCLKSEL, 0},  {S::SYSPLLCLKUEN, 0},
        {S::MAINCLKSEL, 0},         {S::MAINCLKUEN, 0},    {S::SYSAHBCLKDIV, 1},
        {S::SYSAHBCLKCTRL, 0x485F}, {S::SSPCLKDIV, 0},     {S::UARTCLKDIV, 0},
        {S::SYSTICKCLKDIV, 0},      {S::PDRUNCFG, 0xEDF0}, {S::DEVICE_ID, 0x3D00002B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(rd(c.offset), c.value);
    }
    EXPECT_EQ(syscon.main_clock_hz(), 12'000'000u);  // the IRC
    EXPECT_TRUE(syscon.in_reset(0));
    EXPECT_TRUE(syscon.in_reset(1));
    EXPECT_FALSE(syscon.clocked(16));  // IOCON
    EXPECT_TRUE(syscon.clocked(6));    // GPIO
    EXPECT_FALSE(flags.any());
}

TEST_F(SysconModelTest, PllLocksOnlyWithPowerInputAndAValidSetting) {
    struct Case {
        const char* name;
        void (*setup)(Chip&);
        bool locks;
    };
    // The low five bits of the setting hold M - 1 and the next two select P as a power of two.
    // 0x25 gives M 6 and P 2: 12 MHz x 6 = 72 MHz out, with the CCO at 72 x 2 x P = 288 MHz.
    const Case cases[] = {
        {"crystal x 6, P 2", [](Chip& t) { t.pll_on_crystal(0x25); }, true},
        {"crystal x 4, P 2: FCCO 192 MHz", [](Chip& t) { t.pll_on_crystal(0x23); }, true},
        {"crystal x 2, P 4: FCCO 192 MHz", [](Chip& t) { t.pll_on_crystal(0x41); }, true},
        {"IRC x 6",
         [](Chip& t) {
             // The input selection is left at its reset value, so the PLL runs from the IRC with
             // no update needed.
             t.wr(S::SYSPLLCTRL, 0x25);
             t.pd_clear(1u << 7);
         },
         true},
        {"FCCO 144 MHz, too low", [](Chip& t) { t.pll_on_crystal(0x05); }, false},
        {"FCCO 384 MHz, too high", [](Chip& t) { t.pll_on_crystal(0x27); }, false},
        {"output 192 MHz, too high", [](Chip& t) { t.pll_on_crystal(0x0F); }, false},
        {"PLL left powered down",
         [](Chip& t) {
             t.pll_on_crystal(0x25);
             t.pd_set(1u << 7);
         },
         false},
        {"crystal oscillator powered down",
         [](Chip& t) {
             t.pll_on_crystal(0x25);
             t.pd_set(1u << 5);
         },
         false},
        {"crystal oscillator bypassed",
         [](Chip& t) {
             t.pll_on_crystal(0x25);
             t.wr(S::SYSOSCCTRL, 1);
         },
         false},
        {"reserved input",
         [](Chip& t) {
             t.pll_on_crystal(0x25);
             // Without the update that follows, the PLL would stay on the crystal and lock.
             t.wr(S::SYSPLLCLKSEL, 2);
             t.update(S::SYSPLLCLKUEN);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chip t;
        c.setup(t);
        EXPECT_FALSE(t.locked()) << "locked at once";
        // Stopping one cycle short and then adding one pins the lock to the exact cycle.
        t.clock.advance(S::kPllLockCycles - 1);
        EXPECT_FALSE(t.locked()) << "locked early";
        t.clock.advance(1);
        EXPECT_EQ(t.locked(), c.locks);
    }
}

TEST_F(SysconModelTest, AnyChangeToThePllStartsANewLockTime) {
    pll_on_crystal(0x25);
    wait_lock();
    ASSERT_TRUE(locked());

    // 0x23 is a valid setting too (48 MHz, CCO 192), so the lock is lost because of the change
    // itself and comes back after a full lock time.
    wr(S::SYSPLLCTRL, 0x23);
    EXPECT_FALSE(locked());
    wait_lock();
    EXPECT_TRUE(locked());

    pd_set(1u << 4);  // the ADC: nothing to do with the PLL
    EXPECT_TRUE(locked());
}

// A selection is taken over only on a 0 to 1 edge of its update enable.
TEST_F(SysconModelTest, ClockSelectionNeedsAnUpdateEnableEdge) {
    pll_on_crystal(0x25);
    wait_lock();
    wr(S::MAINCLKUEN, 1);  // 0 -> 1 before anything was selected: still the IRC
    wr(S::MAINCLKSEL, 3);
    wr(S::MAINCLKUEN, 1);  // 1 -> 1: no edge
    EXPECT_EQ(syscon.main_clock_hz(), 12'000'000u);
    EXPECT_EQ(rd(S::MAINCLKUEN), 1u);
    // The selection of 3 was already waiting in MAINCLKSEL; this edge is what moves the main clock
    // to the PLL.
    update(S::MAINCLKUEN);
    EXPECT_EQ(syscon.main_clock_hz(), 72'000'000u);

    // The PLL input likewise: the crystal selected without an edge leaves the PLL on the
    // IRC, which keeps running when the crystal stops.
    Chip t;
    t.wr(S::SYSPLLCTRL, 0x25);
    t.wr(S::PDRUNCFG, 0xED70);  // PLL up, crystal down
    t.wr(S::SYSPLLCLKUEN, 1);   // the IRC taken over
    t.wr(S::SYSPLLCLKSEL, 1);
    t.wr(S::SYSPLLCLKUEN, 1);
    t.wait_lock();
    EXPECT_TRUE(t.locked());
    // A real edge now moves the PLL to the crystal, which is powered down, so even a full lock
    // time brings no lock.
    t.update(S::SYSPLLCLKUEN);
    t.wait_lock();
    EXPECT_FALSE(t.locked());
}

TEST_F(SysconModelTest, MainClockFollowsTheSourceInUse) {
    struct Case {
        std::uint32_t sel;
        std::uint64_t hz;
    };
    // PLL input: the crystal; watchdog oscillator at its reset setting, 1.6 MHz / 2.
    const Case cases[] = {{0, 12'000'000}, {1, 12'000'000}, {2, 800'000}, {3, 72'000'000}};
    pll_on_crystal(0x25);
    pd_clear(1u << 6);
    // The lock must come before source 3 is selected, or the switch would raise a stopped-clock
    // flag and fail the last check.
    wait_lock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sel);
        wr(S::MAINCLKSEL, c.sel);
        update(S::MAINCLKUEN);
        EXPECT_EQ(syscon.main_clock_hz(), c.hz);
    }
    // The loop ends on source 3, so the main clock is 72 MHz. Both dividers work from it: 72 / 2 =
    // 36 for the system and 72 / 3 = 24 for SysTick, not 36 / 3. A SysTick divider of 0 stops that
    // clock.
    wr(S::SYSAHBCLKDIV, 2);
    wr(S::SYSTICKCLKDIV, 3);
    EXPECT_EQ(syscon.system_clock_hz(), 36'000'000u);
    EXPECT_EQ(syscon.systick_clock_hz(), 24'000'000u);
    wr(S::SYSTICKCLKDIV, 0);
    EXPECT_EQ(syscon.systick_clock_hz(), 0u);
    EXPECT_FALSE(flags.any());
}

// A setting outside the PLL's limits is flagged once it is powered with an input: the part
// is not promised to lock there. One changed while powered down is not yet a setting.
TEST(SysconPllLimits, APoweredSettingOutsideTheLimitsIsFlagged) {
    struct Case {
        const char* name;
        std::uint32_t ctrl;
        bool flagged;
    };
    const Case cases[] = {
        {"72 MHz, CCO 288", 0x25, false}, {"48 MHz, CCO 192", 0x23, false},
        {"24 MHz, CCO 192", 0x41, false}, {"96 MHz, CCO 384", 0x27, true},
        {"72 MHz, CCO 144", 0x05, true},  {"192 MHz", 0x0F, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The steps of pll_on_crystal are written out here so the flags can be checked between the
        // setting and the power-up.
        Chip t;
        t.pd_clear(1u << 5);
        t.wr(S::SYSPLLCLKSEL, 1);
        t.update(S::SYSPLLCLKUEN);
        t.wr(S::SYSPLLCTRL, c.ctrl);
        EXPECT_FALSE(t.flags.any()) << "flagged while powered down";
        t.pd_clear(1u << 7);
        EXPECT_EQ(t.flags.count("pll-setting-out-of-range"), c.flagged ? 1u : 0u);
    }
    Chip t;
    t.pll_on_crystal(0x27);
    // M 8 gives 96 MHz, still below the output limit of 100; it is the CCO, at 96 x 2 x 2 = 384
    // MHz, that breaks its limit of 320.
    EXPECT_EQ(t.flags.entries().at("pll-setting-out-of-range").first_detail,
              "SYSPLLCTRL 0x27: M 8, P 2 on 12 MHz gives 96 MHz with the CCO at 384 MHz (input "
              "10 to 25, output below 100, CCO 156 to 320 MHz)");
}

TEST_F(SysconModelTest, FlagsAMainClockThatStopsOrRunsTooFast) {
    pll_on_crystal(0x25);
    wr(S::MAINCLKSEL, 3);
    update(S::MAINCLKUEN);  // before lock
    EXPECT_EQ(flags.count("main-clock-stopped"), 1u);
    EXPECT_EQ(flags.entries().at("main-clock-stopped").first_detail,
              "MAINCLKSEL 3 (the system PLL's output) while the PLL has not locked (SYSPLLSTAT "
              "0): the chip promises no clock before the lock");
    wait_lock();
    EXPECT_EQ(syscon.main_clock_hz(), 72'000'000u);
    EXPECT_EQ(syscon.why_stopped(), "");

    // M 7 with P 1 puts the CCO at 168 MHz, within the PLL's limits, so it locks again. The speed
    // flag therefore comes from the system clock at 84 MHz, once the lock is back.
    wr(S::SYSPLLCTRL, 0x06);  // 84 MHz, P 1: the core stops until the new lock
    EXPECT_EQ(flags.count("main-clock-stopped"), 2u);
    wait_lock();
    EXPECT_EQ(flags.count("system-clock-too-fast"), 1u);
    // Dropping to 84 / 2 = 42 MHz ends the first overspeed, so the return to 84 MHz counts as a
    // second one.
    wr(S::SYSAHBCLKDIV, 2);  // 42 MHz
    wr(S::SYSAHBCLKDIV, 1);
    EXPECT_EQ(flags.count("system-clock-too-fast"), 2u);

    pd_set(1u << 7);  // the PLL down under the core
    EXPECT_EQ(flags.count("main-clock-stopped"), 3u);
    EXPECT_EQ(syscon.why_stopped(),
              "MAINCLKSEL 3 (the system PLL's output) while the PLL is powered down (PDRUNCFG bit "
              "7)");
}

TEST_F(SysconModelTest, ImplementedBitsReadBackAndTheRestKeepTheirValue) {
    wr(S::SYSAHBCLKCTRL, 0);
    EXPECT_EQ(rd(S::SYSAHBCLKCTRL), 1u);  // SYS cannot be switched off
    wr(S::SYSAHBCLKCTRL, 0xFFFFFFFF);
    // Seventeen bits, 0 to 16, are implemented; the rest read back as 0.
    EXPECT_EQ(rd(S::SYSAHBCLKCTRL), 0x1FFFFu);
    EXPECT_TRUE(syscon.clocked(16));
    wr(S::SSPCLKDIV, 0x1FF);
    EXPECT_EQ(syscon.ssp_clk_div(), 0xFFu);
    wr(S::SYSPLLCTRL, 0xFFFFFFFF);
    EXPECT_EQ(rd(S::SYSPLLCTRL), 0x7Fu);

    // The PLL is still powered down, so the status stays 0: the write is flagged and changes
    // nothing.
    wr(S::SYSPLLSTAT, 1);
    EXPECT_EQ(rd(S::SYSPLLSTAT), 0u);
    EXPECT_EQ(flags.count("syscon-read-only"), 1u);
    EXPECT_EQ(rd(0x03C), 0u);
    EXPECT_EQ(flags.count("syscon-reserved"), 1u);
}

TEST_F(SysconModelTest, PdruncfgReservedBitsMustKeepTheirValues) {
    // Against the reset value 0xEDF0 this clears only bits 5 and 7, which are power switches. The
    // next write keeps the low byte and zeroes the upper one, and that raises a single flag
    // although several bits differ.
    wr(S::PDRUNCFG, 0xED50);
    EXPECT_EQ(flags.count("pdruncfg-reserved-bits"), 0u);
    wr(S::PDRUNCFG, 0x0050);
    EXPECT_EQ(flags.count("pdruncfg-reserved-bits"), 1u);
}

TEST_F(SysconModelTest, ResetListenersHearEachBitThatGoesToZero) {
    std::vector<unsigned> resets;
    syscon.on_reset([&](unsigned bit) { resets.push_back(bit); });
    wr(S::PRESETCTRL, 0x3);  // both released: no reset
    EXPECT_TRUE(resets.empty());
    EXPECT_FALSE(syscon.in_reset(1));
    // Going from 3 to 1 drops bit 1 and from 1 to 0 drops bit 0, hence the order {1, 0} in the
    // record.
    wr(S::PRESETCTRL, 0x1);
    wr(S::PRESETCTRL, 0x0);
    wr(S::PRESETCTRL, 0x0);  // already held: nothing new
    EXPECT_EQ(resets, (std::vector<unsigned>{1, 0}));
    EXPECT_TRUE(syscon.in_reset(0));
}

}  // namespace

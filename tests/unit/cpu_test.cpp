#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/cpu.hpp"
#include "sim/syscon.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

constexpr std::uint32_t kSyscon = 0x40048000;
constexpr std::uint32_t SYSPLLCTRL = 0x40048008;
constexpr std::uint32_t SYSPLLSTAT = 0x4004800C;
constexpr std::uint32_t SYSOSCCTRL = 0x40048020;
constexpr std::uint32_t SYSPLLCLKSEL = 0x40048040;
constexpr std::uint32_t SYSPLLCLKUEN = 0x40048044;
constexpr std::uint32_t MAINCLKSEL = 0x40048070;
constexpr std::uint32_t MAINCLKUEN = 0x40048074;
constexpr std::uint32_t SYSAHBCLKDIV = 0x40048078;
constexpr std::uint32_t SYSAHBCLKCTRL = 0x40048080;
constexpr std::uint32_t UARTCLKDIV = 0x40048098;
constexpr std::uint32_t SYSTICKCLKDIV = 0x400480B0;
constexpr std::uint32_t PDRUNCFG = 0x40048238;

class CpuTest : public BoardTest {
protected:
    // Code takes time: every register access moves model time on a little, so the PLL
    // can reach lock while it is polled.
    void let_time_pass() {
        board.bus.before_access = [this](std::uint32_t) { board.clock.advance(4); };
    }

    std::uint32_t reg(std::uint32_t addr) const { return board.syscon.peek(addr - kSyscon); }

    std::vector<sim::Access> writes() const {
        std::vector<sim::Access> out;
        for (const sim::Access& a : board.bus.log()) {
            if (a.write) out.push_back(a);
        }
        return out;
    }

    // Position in the log of the first access matching addr/write/value.
    std::size_t index_of(std::uint32_t addr, bool write, std::uint32_t value) const {
        const auto& log = board.bus.log();
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].addr == addr && log[i].write == write && log[i].value == value) return i;
        }
        ADD_FAILURE() << "no such access to " << std::hex << addr;
        return log.size();
    }
};

TEST_F(CpuTest, RunsTheCoreAt72MHzFromThePll) {
    let_time_pass();
    fw::cpu_init();

    EXPECT_EQ(reg(MAINCLKSEL), 3u);
    EXPECT_EQ(reg(SYSPLLCTRL), 0x25u);
    EXPECT_EQ(reg(SYSPLLSTAT) & 1u, 1u);
    EXPECT_EQ(board.syscon.main_clock_hz(), 72'000'000u);
    EXPECT_EQ(board.syscon.system_clock_hz(), 72'000'000u);
    EXPECT_EQ(board.syscon.systick_clock_hz(), 72'000'000u);
    EXPECT_EQ(reg(UARTCLKDIV), 1u);
    // Bits 5 and 7 cleared; every other power-down bit keeps its reset value.
    EXPECT_EQ(reg(PDRUNCFG), 0xEDF0u & ~0xA0u);
    // IOCON, GPIO, ROM, RAM, FLASHREG, FLASHARRAY on top of the reset set.
    EXPECT_EQ(reg(SYSAHBCLKCTRL), 0x485Fu | 0x1005Eu);
    EXPECT_FALSE(board.flags.any()) << board.flags.entries().begin()->first;
}

// The whole store sequence is fixed by the hardware's rules: a selection needs its
// update enable toggled, the PLL is set only while powered down, the main clock moves
// to it only after lock.
TEST_F(CpuTest, StoresInTheOrderTheClockRulesNeed) {
    let_time_pass();
    fw::cpu_init();

    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {PDRUNCFG, 0xEDD0},  // system oscillator up
        {SYSOSCCTRL, 0},          {SYSPLLCLKSEL, 1},
        {SYSPLLCLKUEN, 1},        {SYSPLLCLKUEN, 0},
        {SYSPLLCLKUEN, 1},        {PDRUNCFG, 0xEDD0},  // PLL down (it already is, out of reset)
        {SYSPLLCTRL, 0x25},       {PDRUNCFG, 0xED50},  // PLL up
        {MAINCLKSEL, 3},          {MAINCLKUEN, 1},
        {MAINCLKUEN, 0},          {MAINCLKUEN, 1},
        {SYSAHBCLKCTRL, 0x1485F}, {SYSAHBCLKCTRL, 0x1485F},
        {SYSAHBCLKCTRL, 0x1485F}, {SYSAHBCLKCTRL, 0x1485F},
        {SYSAHBCLKCTRL, 0x1485F}, {SYSAHBCLKCTRL, 0x1485F},
        {SYSAHBCLKDIV, 1},        {SYSTICKCLKDIV, 1},
        {UARTCLKDIV, 1},
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const sim::Access& a : writes()) got.emplace_back(a.addr, a.value);
    EXPECT_EQ(got, expected);
}

TEST_F(CpuTest, PollsEachUpdateEnableOnlyAfterOneZeroOne) {
    let_time_pass();
    fw::cpu_init();

    for (std::uint32_t uen : {SYSPLLCLKUEN, MAINCLKUEN}) {
        SCOPED_TRACE(uen);
        const auto acc = accesses_to(uen);
        ASSERT_GE(acc.size(), 4u);
        EXPECT_EQ(acc[0], (sim::Access{acc[0].time, uen, true, 1}));
        EXPECT_EQ(acc[1], (sim::Access{acc[1].time, uen, true, 0}));
        EXPECT_EQ(acc[2], (sim::Access{acc[2].time, uen, true, 1}));
        for (std::size_t i = 3; i < acc.size(); ++i) EXPECT_FALSE(acc[i].write);
        EXPECT_EQ(acc.back().value & 1u, 1u);
    }
}

TEST_F(CpuTest, ChangesPdruncfgOnlyByThreeReadModifyWrites) {
    let_time_pass();
    fw::cpu_init();

    const auto acc = accesses_to(PDRUNCFG);
    ASSERT_EQ(acc.size(), 6u);
    const std::uint32_t values[] = {0xEDF0, 0xEDD0, 0xEDD0, 0xEDD0, 0xEDD0, 0xED50};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(acc[i].write, i % 2 == 1);
        EXPECT_EQ(acc[i].value, values[i]);
    }
    // The PLL setting goes in between powering the PLL down and up again.
    const std::size_t set = index_of(SYSPLLCTRL, true, 0x25);
    EXPECT_LT(index_of(PDRUNCFG, true, 0xEDD0) + 2, set);
    EXPECT_LT(set, index_of(PDRUNCFG, true, 0xED50));
}

TEST_F(CpuTest, SwitchesTheMainClockOnlyAfterTheLockIsSeen) {
    let_time_pass();
    fw::cpu_init();

    const auto stat = accesses_to(SYSPLLSTAT);
    ASSERT_FALSE(stat.empty());
    EXPECT_EQ(stat.back().value & 1u, 1u);
    for (std::size_t i = 0; i + 1 < stat.size(); ++i) EXPECT_EQ(stat[i].value & 1u, 0u);
    EXPECT_LT(stat.back().time, accesses_to(MAINCLKSEL).front().time);
    EXPECT_EQ(board.flags.count("main-clock-stopped"), 0u);
}

// With no time passing the PLL never locks: the wait gives up, the core stays on the
// IRC, and the AHB clocks still come on.
TEST_F(CpuTest, StaysOnTheIrcWhenThePllNeverLocks) {
    fw::cpu_init();

    EXPECT_GT(accesses_to(SYSPLLSTAT).size(), 1000u);
    EXPECT_TRUE(accesses_to(MAINCLKSEL).empty());
    EXPECT_TRUE(accesses_to(MAINCLKUEN).empty());
    EXPECT_EQ(board.syscon.main_clock_hz(), 12'000'000u);
    EXPECT_EQ(reg(SYSAHBCLKCTRL), 0x1485Fu);
    EXPECT_EQ(reg(SYSAHBCLKDIV), 1u);
    EXPECT_EQ(board.flags.count("main-clock-stopped"), 0u);
}

// A second run would power the PLL down under the running core.
TEST_F(CpuTest, SecondCallTouchesNothing) {
    let_time_pass();
    fw::cpu_init();
    board.bus.clear_log();
    fw::cpu_init();
    EXPECT_TRUE(board.bus.log().empty());
    EXPECT_EQ(board.syscon.main_clock_hz(), 72'000'000u);
}

}  // namespace

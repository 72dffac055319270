/*
 * Checks the firmware's millisecond counter at three levels: the register writes that start the
 * timer, the handler called by hand, and the timer model raising the exception itself. The count
 * moves one step per handler call, so most of this needs no running timer. The last test joins the
 * levels and counts model cycles.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/cpu.hpp"
#include "chip/systick.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

constexpr std::uint32_t SYST_CSR = 0xE000E010;
constexpr std::uint32_t SYST_RVR = 0xE000E014;
constexpr std::uint32_t SYST_CVR = 0xE000E018;

using SystickTest = BoardTest;

TEST_F(SystickTest, CountsNothingBeforeInit) { EXPECT_EQ(fw::systick_get_ticks(), 0u); }

TEST_F(SystickTest, InitSetsTickintThenReloadClearThenStart) {
    fw::systick_init();
    std::vector<std::pair<bool, std::uint32_t>> got;
    std::vector<std::uint32_t> addrs;
    for (const sim::Access& a : board.bus.log()) {
        addrs.push_back(a.addr);
        got.emplace_back(a.write, a.value);
    }
    // The reload is 72000 - 1 because the counter passes through 0 as well. The counter is cleared
    // before the last write starts it, so the first period is a full one.
    EXPECT_EQ(addrs, (std::vector{SYST_CSR, SYST_CSR, SYST_RVR, SYST_CVR, SYST_CSR}));
    EXPECT_EQ(got, (std::vector<std::pair<bool, std::uint32_t>>{
                       {false, 0}, {true, 0x2}, {true, 71999}, {true, 0}, {true, 0x7}}));
}

TEST_F(SystickTest, SecondInitWritesNothingAndKeepsTheCount) {
    fw::systick_init();
    fw::systick_interrupt();
    fw::systick_interrupt();
    board.bus.clear_log();
    fw::systick_init();
    EXPECT_TRUE(board.bus.log().empty());
    EXPECT_EQ(fw::systick_get_ticks(), 2u);
}

TEST_F(SystickTest, HandlerAddsOnePerCall) {
    for (std::uint32_t i = 1; i <= 5; ++i) {
        fw::systick_interrupt();
        EXPECT_EQ(fw::systick_get_ticks(), i);
    }
}

// The firmware on the model: after the clock set-up the timer pends its exception once
// every 72000 cycles, one millisecond.
TEST_F(SystickTest, TicksOncePerMillisecondAfterClockSetup) {
    // The PLL model locks only as the clock advances, so register accesses must cost time during
    // the clock set-up. The hook goes away afterwards to keep the counts below exact to the cycle.
    board.bus.before_access = [this](std::uint32_t) { board.clock.advance(4); };
    fw::cpu_init();
    board.bus.before_access = nullptr;
    board.raise_exception = [](int n) {
        // 15 is the SysTick exception number on Cortex-M.
        if (n == 15) fw::systick_interrupt();
    };
    fw::systick_init();

    board.clock.advance(sim::kCyclesPerMs - 1);
    EXPECT_EQ(fw::systick_get_ticks(), 0u);
    board.clock.advance(1);
    EXPECT_EQ(fw::systick_get_ticks(), 1u);
    board.clock.advance(999 * sim::kCyclesPerMs);
    EXPECT_EQ(fw::systick_get_ticks(), 1000u);
}

}  // namespace

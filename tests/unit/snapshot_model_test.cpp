// Board snapshots on the models alone: what cannot be kept as values is refused, not
// silently lost.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/board.hpp"

namespace {

// Checks that a board snapshot either restores fully or is refused with std::logic_error. An event
// scheduled by the test can be saved but not restored, while a line held by the test stops save()
// itself. The last test replays the same cycles from a restored snapshot and compares the two
// results as values.
TEST(BoardSnapshot, RefusesAnEventNoModelOwns) {
    sim::Board board;
    const sim::Board::Snapshot clean = board.save();
    board.clock.schedule_in(100, [] {});
    const sim::Board::Snapshot with_test_event = board.save();
    EXPECT_THROW(board.restore(with_test_event), std::logic_error);
    board.restore(clean);
    EXPECT_FALSE(board.clock.next_event());
}

TEST(BoardSnapshot, RefusesALineHeldByATestBench) {
    sim::Board board;
    const int bench = 0;
    board.i2c.hold_sda_low(&bench, true);
    EXPECT_THROW(board.save(), std::logic_error);
    board.i2c.hold_sda_low(&bench, false);
    // The same line held by the EEPROM model is board state, so save() accepts it and restore()
    // pulls SDA low again.
    board.eeprom.set_sda_held_low(true);
    const sim::Board::Snapshot held = board.save();
    board.eeprom.set_sda_held_low(false);
    board.restore(held);
    EXPECT_TRUE(board.i2c.sda_low());
}

TEST(BoardSnapshot, PendingEventsRunAfterRestoreAsTheyWould) {
    sim::Board board;
    board.eeprom.poke(0, 1);
    // SysTick wrapping every 1000 cycles and the PLL locking: two models' events.
    board.bus.write(sim::map::kScs + sim::Scs::SYST_RVR, 999);
    board.bus.write(sim::map::kScs + sim::Scs::SYST_CSR, sim::Scs::kEnable | sim::Scs::kClkSource);
    board.bus.write(sim::map::kSyscon + sim::Syscon::SYSPLLCTRL, 0x25);  // 72 MHz
    board.bus.write(sim::map::kSyscon + sim::Syscon::PDRUNCFG, 0xED70);
    board.clock.advance(10);
    const sim::Board::Snapshot snap = board.save();
    board.clock.advance(sim::Syscon::kPllLockCycles);
    const sim::Board::Snapshot later = board.save();
    ASSERT_NE(later, snap);
    ASSERT_TRUE(board.syscon.pll_locked());
    // Changed after both snapshots were taken, so the final check reads 1 only if restore() also
    // brought back the EEPROM contents.
    board.eeprom.poke(0, 2);
    board.restore(snap);
    EXPECT_EQ(board.save(), snap);
    board.clock.advance(sim::Syscon::kPllLockCycles);
    EXPECT_EQ(board.save(), later);
    EXPECT_TRUE(board.syscon.pll_locked());
    EXPECT_EQ(board.eeprom.at(0), 1);
}

}  // namespace

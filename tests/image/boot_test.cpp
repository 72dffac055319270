// The firmware as a person sees it on the virtual board: the count kept in the EEPROM,
// the message on the LCD, the core idling after main.
#include <gtest/gtest.h>

#include "sim/board.hpp"
#include "support.hpp"
#include "vboard/core/machine.hpp"

namespace {

using image_test::boot;
using image_test::EepromFile;

TEST(Boot, ConsecutiveBootsOnOneEepromCountUp) {
    EepromFile ee;  // no file yet: a fresh, all-0xFF device
    for (int expected : {0, 1, 2}) {
        SCOPED_TRACE(expected);
        const emu::BootResult r = boot(ee.path());
        ASSERT_EQ(r.end, emu::BootResult::End::Idle) << r.fault;
        EXPECT_EQ(r.eeprom[0], expected);
        ASSERT_TRUE(r.text);
        EXPECT_EQ(r.text->row(0), "Reboot Count: " + std::to_string(expected) + " ");
        for (std::size_t i = 1; i < r.eeprom.size(); ++i) ASSERT_EQ(r.eeprom[i], 0xFF) << i;
    }
}

TEST(Boot, CountWrapsFrom255To0AndTheLongMessageWraps) {
    // Each row: what the stored byte becomes, the LCD's rows, where the cursor ends.
    struct Case {
        std::uint8_t stored;
        std::uint8_t next;
        std::string row0, row1;
        std::pair<int, int> cursor;
    };
    const Case cases[] = {
        {8, 9, "Reboot Count: 9 ", "                ", {1, 0}},
        {98, 99, "Reboot Count: 99", "                ", {2, 0}},
        {254, 255, "Reboot Count: 25", "5               ", {2, 0}},
        {255, 0, "Reboot Count: 0 ", "                ", {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.stored));
        EepromFile ee;
        ee.store(c.stored);
        const emu::BootResult r = boot(ee.path());
        ASSERT_EQ(r.end, emu::BootResult::End::Idle) << r.fault;
        EXPECT_EQ(r.eeprom[0], c.next);
        ASSERT_TRUE(r.text);
        EXPECT_TRUE(r.text->all_matched());
        EXPECT_EQ(r.text->row(0), c.row0);
        EXPECT_EQ(r.text->row(1), c.row1);
        EXPECT_EQ(r.text->row(2), std::string(16, ' '));
        EXPECT_EQ(r.text->row(3), std::string(16, ' '));
        EXPECT_EQ(r.text->cursor, c.cursor);
    }
}

TEST(Boot, TheCountSurvivesAsTheLcdSaysAcrossBoots) {
    EepromFile ee;
    ee.store(254);
    EXPECT_EQ(boot(ee.path()).text->joined(), "Reboot Count: 25\n5");
    EXPECT_EQ(boot(ee.path()).text->joined(), "Reboot Count: 0");
}

TEST(Boot, AfterMainReturnsTheCoreIdlesAndSysTickGoesOn) {
    EepromFile ee;
    emu::BootOptions o;
    o.eeprom_file = ee.path();
    o.after_idle_ms = 500;
    const emu::BootResult r = emu::boot(image_test::firmware(), o);
    ASSERT_EQ(r.end, emu::BootResult::End::Idle) << r.fault;
    ASSERT_TRUE(r.idle_time);
    EXPECT_TRUE(r.parked_in_entry) << std::hex << r.parked_pc;

    const double idle_ms = double(*r.idle_time) / double(sim::kCyclesPerMs);
    const double end_ms = double(r.end_time) / double(sim::kCyclesPerMs);
    EXPECT_NEAR(end_ms - idle_ms, 500, 1);
    // One tick a millisecond since systick_init, the idle half second included, and the
    // firmware's own counter agrees with the exceptions the core took.
    ASSERT_TRUE(r.tick_count);
    EXPECT_EQ(*r.tick_count, r.systicks);
    EXPECT_GE(r.systicks, 500 + std::uint64_t(idle_ms) - 20);
    EXPECT_LE(r.systicks, std::uint64_t(end_ms) + 1);
    // The picture is what the boot left.
    EXPECT_EQ(r.text->joined(), "Reboot Count: 0");
}

TEST(Boot, TheCoreParksInEntrysFinalLoop) {
    sim::Board board;
    emu::Machine m(board, image_test::firmware());
    // Run to the first park, then a little more: it stays put, inside entry.
    m.run_until(2 * 72'000'000, [&] { return m.parked(); });
    ASSERT_TRUE(m.parked());
    const auto entry = image_test::firmware().symbol("entry");
    ASSERT_TRUE(entry);
    EXPECT_GE(m.parked_pc(), entry->value);
    EXPECT_LT(m.parked_pc(), entry->value + entry->size);
    const std::uint64_t ticks = m.exceptions_taken(15);
    m.run_until(m.now() + 100 * sim::kCyclesPerMs);
    EXPECT_TRUE(m.parked());
    EXPECT_EQ(m.parked_pc(), m.pc());
    EXPECT_NEAR(double(m.exceptions_taken(15) - ticks), 100, 1);
}

TEST(Boot, SameImageSameEepromSameOutcome) {
    EepromFile a, b;
    a.store(41);
    b.store(41);
    const emu::BootResult ra = boot(a.path()), rb = boot(b.path());
    EXPECT_EQ(ra.trace_hash, rb.trace_hash);
    EXPECT_EQ(ra.instructions, rb.instructions);
    EXPECT_EQ(ra.end_time, rb.end_time);
    EXPECT_EQ(ra.picture, rb.picture);
    // A different count is a different run.
    EXPECT_NE(ra.trace_hash, boot(a.path()).trace_hash);
}

TEST(Boot, NoModelFlagsAndTheStackStaysSmall) {
    EepromFile ee;
    const emu::BootResult r = boot(ee.path());
    EXPECT_TRUE(r.flags.empty()) << r.summary();
    EXPECT_GT(r.stack_high_water, 0u);
    EXPECT_LT(r.stack_high_water, 1024u) << "the linker keeps 1 KB for the stack";
}

TEST(PowerCut, DuringTheWriteCycleTheOldCountStays) {
    // A write cycle of 400 ms outlasts the boot; power goes away in the middle of it.
    EepromFile ee;
    ee.store(7);
    emu::Faults f;
    f.write_cycle_ms = 400;
    f.power_cut_us = 300'000;
    const emu::BootResult r = boot(ee.path(), f);
    EXPECT_EQ(r.end, emu::BootResult::End::PowerCut);
    EXPECT_EQ(r.text->joined(), "Reboot Count: 8") << "the firmware had printed the new count";
    EXPECT_EQ(r.eeprom[0], 7);
    EXPECT_EQ(boot(ee.path()).eeprom[0], 8) << "the file kept what the device had";
}

TEST(PowerCut, AfterTheWriteCycleTheNewCountIsKept) {
    EepromFile ee;
    ee.store(7);
    emu::Faults f;
    f.power_cut_us = 1'000'000;  // well after the boot and its 5 ms write cycle
    const emu::BootResult r = boot(ee.path(), f);
    EXPECT_EQ(r.eeprom[0], 8);
}

TEST(PowerCut, WhileTheLcdComesUpNothingChanges) {
    EepromFile ee;
    ee.store(7);
    emu::Faults f;
    f.power_cut_us = 3'000;  // before the first I2C transaction
    const emu::BootResult r = boot(ee.path(), f);
    EXPECT_EQ(r.end, emu::BootResult::End::PowerCut);
    EXPECT_EQ(r.eeprom[0], 7);
    EXPECT_FALSE(r.idle_time);
}

}  // namespace

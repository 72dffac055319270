// The board on the bench: power cycles on one EEPROM, faults thrown while it runs, the
// EEPROM edited while it is off.
#include <gtest/gtest.h>

#include "sim/board.hpp"
#include "tests/image/support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/session.hpp"

namespace {

using image_test::firmware;

// Runs the session's current boot until the core idles (or 200 ms pass).
void run_to_idle(emu::Session& s) {
    s.run_until(s.now() + 200 * sim::kCyclesPerMs, [&] { return s.machine().parked(); });
}

TEST(Session, PowerCyclesCountOnOneEepromAndMatchPlainBoots) {
    image_test::EepromFile a;
    a.store(41);
    emu::BootOptions o;
    o.eeprom_file = a.path();
    emu::Session s(firmware(), o);
    std::vector<std::uint64_t> hashes;
    for (int n = 0; n < 3; ++n) {
        s.power_on();
        run_to_idle(s);
        ASSERT_FALSE(s.fault()) << *s.fault();
        ASSERT_TRUE(s.machine().parked());
        hashes.push_back(s.snapshot_result().trace_hash);
    }
    s.power_off();
    EXPECT_EQ(s.eeprom()[0], 44);
    EXPECT_EQ(s.boots(), 3);

    // The same three boots one process each: the same traces.
    image_test::EepromFile b;
    b.store(41);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(image_test::boot(b.path()).trace_hash, hashes[std::size_t(n)]) << "boot " << n;
    }
}

TEST(Session, EepromEditsOnlyWhileOff) {
    emu::Session s(firmware(), {});
    std::array<std::uint8_t, 256> bytes;
    bytes.fill(0xFF);
    bytes[0] = 254;
    ASSERT_TRUE(s.set_eeprom(bytes));
    s.power_on();
    EXPECT_FALSE(s.set_eeprom(bytes)) << "a programmer cannot write a powered board's EEPROM";
    run_to_idle(s);
    EXPECT_EQ(s.snapshot_result().text->joined(), "Reboot Count: 25\n5");
    s.power_on();  // a power cycle
    run_to_idle(s);
    EXPECT_EQ(s.snapshot_result().text->joined(), "Reboot Count: 0");
}

TEST(Session, FaultThrownWhileRunningTakesEffectAtOnce) {
    emu::Session s(firmware(), {});
    s.power_on();
    // Before the EEPROM is first read (the LCD comes up first), pull it off the bus.
    s.run_until(5 * sim::kCyclesPerMs);
    ASSERT_TRUE(s.set_fault("no-eeprom", true));
    EXPECT_FALSE(s.set_fault("no-such-fault", true));
    s.run_until(s.now() + 5000 * sim::kCyclesPerMs);
    const emu::BootResult r = s.snapshot_result();
    ASSERT_TRUE(r.blinks.code);
    EXPECT_EQ(*r.blinks.code, 1);
    // And for the next boot until switched off.
    ASSERT_TRUE(s.set_fault("no-eeprom", false));
    s.power_on();
    run_to_idle(s);
    EXPECT_EQ(s.snapshot_result().text->joined(), "Reboot Count: 0");
}

TEST(Session, PowerOffWaitsOutAWriteCycleOfAnyLength) {
    for (double ms : {2500.0, 1e9}) {  // longer than any fixed wait; the longest --slow-write
        SCOPED_TRACE(ms);
        emu::BootOptions o;
        o.faults.write_cycle_ms = ms;
        emu::Session s(firmware(), o);
        s.power_on();
        run_to_idle(s);
        ASSERT_TRUE(s.board().eeprom.busy());
        s.power_off();
        EXPECT_EQ(s.eeprom()[0], 0) << "the write the firmware started reached the array";
        s.power_on();
        run_to_idle(s);
        s.power_off(/*cut=*/true);
        EXPECT_EQ(s.eeprom()[0], 0) << "cut in its write cycle: the new count is lost";
    }
}

}  // namespace

// Snapshots of the whole board: restoring one and running on gives what the original
// run gave, in the same session, in a later power-up and after a fault was thrown.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "tests/image/support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/snapshot.hpp"

namespace {

using image_test::firmware;

// What can be seen of the board at one instant.
struct Look {
    sim::Cycles now;
    std::uint64_t instructions;
    std::uint64_t trace;
    std::array<std::uint32_t, 21> regs;
    std::uint32_t pc, xpsr;
    std::vector<std::uint8_t> sram;
    emu::Picture picture;
    std::array<std::uint8_t, 256> eeprom;
    std::vector<sim::Led::Change> led;
    sim::Board::Snapshot models;
    // Memberwise, so a field added to Look joins the comparison by itself, provided its type has
    // an operator== of its own.
    bool operator==(const Look&) const = default;
};

// The braces fill Look by position, so this list has to keep the order of its fields. The
// processor's part comes from one saved state, the rest straight from the session and its board
// models.
Look look(emu::Session& s) {
    const emu::Machine::State c = s.machine().save();
    return {s.now(),
            c.timing.instructions,
            c.hash,
            c.regs,
            c.pc,
            c.xpsr,
            c.sram,
            emu::Picture::of(s.board().lcd),
            s.eeprom(),
            s.board().led.timeline(),
            s.board().save()};
}

// Looks at the board every `step` until `points` looks are taken.
std::vector<Look> run_and_look(emu::Session& s, sim::Cycles step, int points) {
    std::vector<Look> out;
    for (int i = 0; i < points; ++i) {
        // Each target is counted from the present time, so two lists can be equal only when both
        // runs began at the same instant and used the same step.
        s.run_until(s.now() + step);
        EXPECT_FALSE(s.fault()) << *s.fault();
        out.push_back(look(s));
    }
    return out;
}

struct Moment {
    const char* name;
    emu::Faults faults;
    std::function<bool(emu::Session&)> reached;
    sim::Cycles step;  // between the later looks
};

// GoogleTest finds this by argument-dependent lookup and shows the moment's name for the parameter
// instead of its raw bytes.
void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

class SnapshotAt : public ::testing::TestWithParam<Moment> {};

// The looks taken after the save are the yardstick. Restore is then tried on a board that has run
// past the snapshot, on one just powered up, and in a session that was never powered on.
TEST_P(SnapshotAt, RestoreRunsOnAsTheOriginalDid) {
    const Moment& m = GetParam();
    emu::BootOptions o;
    o.faults = m.faults;
    emu::Session s(firmware(), o);
    s.power_on();
    s.run_until(3000 * sim::kCyclesPerMs, [&] { return m.reached(s); });
    // run_until also ends at its time limit, so the condition is asked once more to tell a moment
    // reached from a run that gave up.
    ASSERT_TRUE(m.reached(s)) << "never reached by " << s.now();
    const emu::Snapshot snap = s.save();
    const std::vector<Look> first = run_and_look(s, m.step, 6);

    s.restore(snap);
    EXPECT_EQ(s.now(), snap.time());
    EXPECT_EQ(run_and_look(s, m.step, 6), first) << "restored in the same power-up";

    // In a board powered up afresh, and in another session.
    s.power_on();
    s.restore(snap);
    EXPECT_EQ(run_and_look(s, m.step, 6), first) << "restored after a power cycle";
    emu::Session other(firmware(), o);
    // No power_on() comes first here: the snapshot alone has to bring this board to its running
    // state.
    other.restore(snap);
    EXPECT_EQ(run_and_look(other, m.step, 6), first) << "restored in another session";
}

emu::Faults nack_data() {
    emu::Faults f;
    f.nack_data = true;
    return f;
}

// The step sets how much of the later run is compared: six looks 50 us apart cover 300 us, six
// looks 300 ms apart cover 1.8 s of blinking. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Moments, SnapshotAt,
    ::testing::Values(Moment{"LcdFrameOnTheWire",
                             {},
                             [](emu::Session& s) { return s.board().ssp.busy(); },
                             2 * sim::kCyclesPerMs},
                      // SI clear in a frame: a byte (or SCL's low time) under way.
                      Moment{"I2cByteUnderWay",
                             {},
                             [](emu::Session& s) {
                                 return s.board().i2c.bus_busy() &&
                                        !(s.board().i2c.control() & sim::I2c::kSi);
                             },
                             50 * sim::kCyclesPerUs},
                      Moment{"EepromWriteCycle",
                             {},
                             [](emu::Session& s) { return s.board().eeprom.busy(); },
                             sim::kCyclesPerMs},
                      Moment{"InSysTickHandler",
                             {},
                             [](emu::Session& s) { return s.machine().in_handler(); },
                             3 * sim::kCyclesPerMs},
                      Moment{"BlinkingCode2", nack_data(),
                             [](emu::Session& s) { return s.board().led.timeline().size() >= 3; },
                             300 * sim::kCyclesPerMs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Snapshot, RestoreUndoesAFaultThrownSince) {
    emu::Session s(firmware(), {});
    s.power_on();
    s.run_until(2 * sim::kCyclesPerMs);
    const emu::Snapshot snap = s.save();
    const std::vector<Look> plain = run_and_look(s, 20 * sim::kCyclesPerMs, 5);

    s.restore(snap);
    s.run_until(s.now() + 5 * sim::kCyclesPerMs);
    ASSERT_TRUE(s.set_fault("nack-data", true));
    ASSERT_TRUE(s.set_fault("sda-low", true));
    const std::vector<Look> faulty = run_and_look(s, 20 * sim::kCyclesPerMs, 5);
    ASSERT_NE(faulty.back(), plain.back()) << "the faults changed nothing to undo";

    s.restore(snap);
    // The restore has to take back the fault settings and, checked apart, the state of the bus
    // model itself.
    EXPECT_FALSE(s.faults().nack_data);
    EXPECT_FALSE(s.faults().sda_low);
    EXPECT_FALSE(s.board().i2c.sda_low());
    EXPECT_EQ(run_and_look(s, 20 * sim::kCyclesPerMs, 5), plain);
}

}  // namespace

// The I2C block model on its own registers: state codes, the moment it decides, timing,
// stuck lines, resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "chip/cpu.hpp"
#include "sim/i2c.hpp"
#include "tests/unit/support/board_fixture.hpp"
#include "tests/unit/support/cpu_time.hpp"
#include "tests/unit/support/i2c_trace.hpp"

namespace {

using sim::I2c;

constexpr std::uint32_t kPresetctrl = 0x40048004;
constexpr std::uint32_t kSysahbclkctrl = 0x40048080;

class I2cModelTest : public BoardTest {
protected:
    // The chip as board_init leaves it (72 MHz), then the I2C block out of reset, clocked
    // and enabled at 100 kHz. From here on the test moves time itself.
    explicit I2cModelTest(bool full_speed = true) {
        if (full_speed) {
            pass_time_per_access(board);
            fw::cpu_init();
            board.bus.before_access = nullptr;
        }
        poke(kPresetctrl, peek(kPresetctrl) | 0x2);
        poke(kSysahbclkctrl, peek(kSysahbclkctrl) | 0x20);
        // SCL and SDA on their pins, where the EEPROM hangs.
        board.iocon.write(0x30, 1);
        board.iocon.write(0x34, 1);
        reg(I2c::kScll, 360);
        reg(I2c::kSclh, 360);
        reg(I2c::kConset, I2c::kI2en);
    }

    void poke(std::uint32_t addr, std::uint32_t v) { board.bus.write(addr, v); }
    std::uint32_t peek(std::uint32_t addr) { return board.bus.read(addr); }
    void reg(std::uint32_t off, std::uint32_t v) { poke(sim::map::kI2c + off, v); }
    std::uint32_t reg(std::uint32_t off) { return peek(sim::map::kI2c + off); }
    std::uint8_t stat() { return static_cast<std::uint8_t>(reg(I2c::kStat)); }
    // Asks the model directly rather than over the bus, so polling adds no register access.
    bool si() const { return board.i2c.control() & I2c::kSi; }

    // Lets model time run until the block sets SI; false if it has not within the limit.
    bool run_until_si(sim::Cycles limit = 10 * sim::kCyclesPerMs) {
        // Jumps from event to event, so SI is seen at the very cycle it is set. If it does not
        // come, the clock still moves on to the limit, so the caller knows how much time has
        // passed.
        const sim::Cycles end = board.clock.now() + limit;
        while (!si()) {
            const auto next = board.clock.next_event();
            if (!next || *next > end) {
                board.clock.advance_to(end);
                return false;
            }
            board.clock.advance_to(*next);
        }
        return true;
    }

    // The usual software steps of the chip manual's state tables.
    void start() {
        // For an idle bus. It does not clear SI, so if SI were still set the wait would return at
        // once with the old state. A failed ASSERT in these helpers leaves only the helper, not
        // the calling test.
        reg(I2c::kConset, I2c::kSta);
        ASSERT_TRUE(run_until_si());
    }
    void send(std::uint8_t byte) {
        // DAT must be loaded before SI is cleared, since clearing SI lets the block go on. STA is
        // cleared in the same write, or a repeated START would go out instead of the byte.
        reg(I2c::kDat, byte);
        reg(I2c::kConclr, I2c::kSi | I2c::kSta);
        ASSERT_TRUE(run_until_si());
    }
    void receive(bool ack) {
        // AA decides how the coming byte is answered, so it is set or cleared before SI lets the
        // transfer run.
        reg(ack ? I2c::kConset : I2c::kConclr, I2c::kAa);
        reg(I2c::kConclr, I2c::kSi);
        ASSERT_TRUE(run_until_si());
    }
    void stop() {
        reg(I2c::kConset, I2c::kSto);
        reg(I2c::kConclr, I2c::kSi);
        // A finished STOP does not set SI, so there is nothing to wait for. One millisecond is far
        // longer than the STOP takes.
        board.clock.advance(sim::kCyclesPerMs);
    }

    // Writes the bus as text: S and Sr for START and repeated START, A and N for the answer after
    // each byte, P for STOP, and a question mark after a byte that was cut off.
    I2cTrace trace{board.i2c};
};

// Skips cpu_init, so the block runs from the reset clock.
class I2cModelAtResetClockTest : public I2cModelTest {
protected:
    I2cModelAtResetClockTest() : I2cModelTest(false) {}
};

TEST_F(I2cModelTest, StateCodesOfAWriteAndARandomRead) {
    board.eeprom.poke(0x05, 0x11);
    board.eeprom.poke(0x06, 0x22);
    struct Step {
        const char* name;
        std::function<void()> act;
        std::uint8_t code;
    };
    const Step steps[] = {
        {"START", [&] { start(); }, 0x08},
        {"SLA+W acknowledged", [&] { send(0xA0); }, 0x18},
        {"data acknowledged", [&] { send(0x05); }, 0x28},
        {"repeated START",
         [&] {
             // Written out because SI is still set here and start() would return without waiting
             // for the new state.
             reg(I2c::kConset, I2c::kSta);
             reg(I2c::kConclr, I2c::kSi);
             ASSERT_TRUE(run_until_si());
         },
         0x10},
        {"SLA+R acknowledged", [&] { send(0xA1); }, 0x40},
        {"byte received, ACK returned", [&] { receive(true); }, 0x50},
        {"byte received, no ACK returned", [&] { receive(false); }, 0x58},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        EXPECT_EQ(stat(), s.code);
    }
    // DAT keeps the last byte received. The read began at word address 5 and moved on to 6 by
    // itself.
    EXPECT_EQ(reg(I2c::kDat), 0x22u);

    stop();
    EXPECT_FALSE(si());
    EXPECT_EQ(reg(I2c::kConset) & I2c::kSto, 0u) << "the hardware clears STO once the STOP is out";
    EXPECT_EQ(stat(), 0xF8);
    EXPECT_FALSE(board.i2c.bus_busy());
    EXPECT_EQ(trace.str(), "S A0 A 05 A Sr A1 A 11 A 22 N P");
    EXPECT_FALSE(board.flags.any());
}

TEST_F(I2cModelTest, NotAcknowledgedStates) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::uint8_t address;
        bool data;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"SLA+W of an address nobody has", [] {}, 0x84, false, 0x20},
        {"data after an unacknowledged SLA+W", [] {}, 0x84, true, 0x30},
        {"SLA+R of an address nobody has", [] {}, 0x85, false, 0x48},
        {"data refused by the device", [&] { board.eeprom.set_nack_data(true); }, 0xA0, true, 0x30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        start();
        send(c.address);
        if (c.data) {
            send(0x00);  // word address
            // The device gets a word address and then a data byte; an address nobody answers gets
            // just one byte. Either way the code checked is that of the last byte sent.
            if (c.address == 0xA0) send(0x5A);
        }
        EXPECT_EQ(stat(), c.code);
        stop();
        // The fault belongs to the board, not to the case, so it is taken back before another case
        // can run.
        board.eeprom.set_nack_data(false);
    }
}

TEST_F(I2cModelTest, StatusReadsF8WhileSiIsClear) {
    start();
    EXPECT_EQ(stat(), 0x08);
    reg(I2c::kDat, 0xA0);
    reg(I2c::kConclr, I2c::kSi | I2c::kSta);
    EXPECT_EQ(stat(), 0xF8) << "between states there is no state information";
    ASSERT_TRUE(run_until_si());
    EXPECT_EQ(stat(), 0x18);
}

TEST_F(I2cModelTest, ConclrBit4DoesNotClearSto) {
    start();
    send(0xA0);
    reg(I2c::kConset, I2c::kSto);
    // 0x10 is the place of STO in CONSET. The request must survive this write, and the STOP goes
    // out once SI is cleared.
    reg(I2c::kConclr, 0x10);
    EXPECT_NE(reg(I2c::kConset) & I2c::kSto, 0u);
    reg(I2c::kConclr, I2c::kSi);
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_EQ(reg(I2c::kConset) & I2c::kSto, 0u);
    EXPECT_EQ(trace.str(), "S A0 A P");
}

// The block looks at STA when SCL's low time after the SI clear runs out, not when SI is
// written: a START asked for within that time turns the step into a repeated START.
TEST_F(I2cModelTest, StartWithinTheLowTimeAfterSiClearGivesRepeatedStart) {
    // The cases at 359 and 361 cycles sit on either side of the moment the block decides.
    const sim::Cycles low = 360;  // SCLL cycles at 72 MHz
    struct Case {
        sim::Cycles sta_after;
        std::uint8_t code;
        const char* bus;
    };
    const Case cases[] = {
        {0, 0x10, "S A0 A 05 A Sr"},
        {low - 1, 0x10, "S A0 A 05 A Sr"},
        {low + 1, 0x28, "S A0 A 05 A 05 A"},  // too late: DAT went out again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sta_after);
        trace.clear();
        start();
        send(0xA0);
        send(0x05);
        // DAT is not reloaded, so it still holds 0x05. If STA comes too late, that is the byte
        // sent a second time.
        reg(I2c::kConclr, I2c::kSi);
        board.clock.advance(c.sta_after);
        reg(I2c::kConset, I2c::kSta);
        ASSERT_TRUE(run_until_si());
        EXPECT_EQ(stat(), c.code);
        EXPECT_EQ(trace.str(), c.bus);
        // Left set, STA would ask for another START after the STOP and spoil the next case.
        reg(I2c::kConclr, I2c::kSta);
        stop();
    }
}

TEST_F(I2cModelTest, StopAfterTheLastByteIsCleanWhenAskedForWithinTheLowTime) {
    start();
    send(0xA1);
    receive(false);
    ASSERT_EQ(stat(), 0x58);
    reg(I2c::kConclr, I2c::kSi);  // the second SI clear, as after reading DAT
    // 100 cycles is well inside the 360 of the low time, so the block finds STO already set when
    // it decides.
    board.clock.advance(100);
    reg(I2c::kConset, I2c::kSto);
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_EQ(trace.str(), "S A1 A FF N P");
    EXPECT_EQ(board.flags.count("i2c-undefined-action"), 0u);
}

TEST_F(I2cModelTest, AfterANackedReadOnlyStartOrStopMayFollow) {
    start();
    send(0xA1);
    receive(false);
    reg(I2c::kConclr, I2c::kSi);
    // The low time runs out with neither STA nor STO set. The block flags this once and waits, and
    // a later STO still ends the transfer properly.
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_EQ(board.flags.count("i2c-undefined-action"), 1u);
    EXPECT_TRUE(board.i2c.bus_busy()) << "SCL stays held";
    reg(I2c::kConset, I2c::kSto);
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_FALSE(board.i2c.bus_busy());
    EXPECT_EQ(trace.str(), "S A1 A FF N P");
}

TEST_F(I2cModelTest, PhasesLastSclhAndScllCycles) {
    reg(I2c::kSclh, 100);
    reg(I2c::kScll, 300);
    start();
    // start() returns at the cycle SI is set and register writes take no time, so this is also the
    // moment send() clears SI.
    const sim::Cycles cleared = board.clock.now();
    send(0xA0);
    stop();
    ASSERT_EQ(trace.events.size(), 3u);
    const auto& s = trace.events[0];
    const auto& b = trace.events[1];
    const auto& p = trace.events[2];
    EXPECT_EQ(s.end - s.time, 100u);
    EXPECT_EQ(b.time - cleared, 300u) << "the byte starts when the low time runs out";
    // Nine clock pulses with eight low times between them, 3300 cycles. The low time before the
    // first pulse is not part of the byte and is checked on its own above.
    EXPECT_EQ(b.end - b.time, 9 * 100u + 8 * 300u);
    EXPECT_EQ(b.scl_high, 100u);
    EXPECT_EQ(b.scl_low, 300u);
    EXPECT_EQ(p.end - p.time, 100u);
}

TEST_F(I2cModelAtResetClockTest, PhasesFollowTheSystemClock) {
    // At the 12 MHz reset clock a cycle of the block is six of model time.
    start();
    send(0xA0);
    const auto& b = trace.events.at(1);
    // High and low times are equal here, so the 17 phases of a byte, nine high and eight low, can
    // be counted together: 6 * 17 * 360 = 36720 cycles.
    EXPECT_EQ(b.end - b.time, 6 * 17 * 360u);
}

TEST_F(I2cModelTest, SclTimesBelowFourAreFlaggedAndTakenAsFour) {
    reg(I2c::kSclh, 2);
    reg(I2c::kScll, 0);
    start();
    send(0xA0);
    EXPECT_GT(board.flags.count("i2c-scl-time-below-4"), 0u);
    const auto& b = trace.events.at(1);
    EXPECT_EQ(b.end - b.time, 17 * 4u);
}

TEST_F(I2cModelTest, NoStartWhileSdaIsHeldLowAndOneAtOnceAfterRelease) {
    board.i2c.set_sda_stuck(true);
    reg(I2c::kConset, I2c::kSta);
    // STA stays set through the whole wait, which is why the START goes out after the release
    // without another register write.
    EXPECT_FALSE(run_until_si(20 * sim::kCyclesPerMs));
    EXPECT_EQ(stat(), 0xF8);
    EXPECT_TRUE(trace.events.empty());

    board.i2c.set_sda_stuck(false);
    ASSERT_TRUE(run_until_si(sim::kCyclesPerMs));
    EXPECT_EQ(stat(), 0x08);
}

TEST_F(I2cModelTest, SdaHeldLowDuringAnAddressLosesArbitration) {
    start();
    board.i2c.set_sda_stuck(true);  // while SCL is held low: no condition, just a low line
    send(0xA0);
    EXPECT_EQ(stat(), 0x38);
    // The line is low for every bit, so A0 appears as 00 and the answer slot looks like an ACK.
    // The block sent a one first and saw a zero, which is how it knows it lost.
    EXPECT_EQ(trace.str(), "S 00 A") << "the wire shows the wired-AND";

    // STA is already clear, so after this the block lets go of the bus and no further state
    // follows.
    reg(I2c::kConclr, I2c::kSi);
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_EQ(stat(), 0xF8);
    EXPECT_FALSE(si());

    // The device saw a broken frame and answers the next one normally.
    board.i2c.set_sda_stuck(false);
    trace.clear();
    start();
    send(0xA0);
    EXPECT_EQ(stat(), 0x18);
}

TEST_F(I2cModelTest, SdaMovingWhileSclIsHighInAByteIsABusError) {
    start();
    reg(I2c::kDat, 0xA0);
    const sim::Cycles cleared = board.clock.now();
    reg(I2c::kConclr, I2c::kSi | I2c::kSta);
    // First SCL pulse of the byte: from cleared + SCLL for SCLH cycles.
    board.clock.schedule_at(cleared + 360 + 180, [&] { board.i2c.set_sda_stuck(true); });
    ASSERT_TRUE(run_until_si());
    EXPECT_EQ(stat(), 0x00);

    // Recovery: STO with SI cleared resets the block's state; nothing goes on the bus.
    board.i2c.set_sda_stuck(false);
    stop();
    EXPECT_EQ(stat(), 0xF8);
    EXPECT_EQ(reg(I2c::kConset) & I2c::kSto, 0u);
    EXPECT_EQ(trace.str(), "S A0?");
}

TEST_F(I2cModelTest, PresetctrlResetBreaksTheFrameAndRestoresResetValues) {
    // With a low time of 90 the byte starts at cycle 90, so 300 cycles after the SI clear falls
    // inside its first pulse. With the fixture's 360 the byte would not have begun yet.
    reg(I2c::kScll, 90);
    start();
    reg(I2c::kDat, 0xA0);
    reg(I2c::kConclr, I2c::kSi | I2c::kSta);
    board.clock.advance(300);  // in the middle of the address byte

    poke(kPresetctrl, peek(kPresetctrl) & ~0x2u);
    reg(I2c::kScll, 1000);  // ignored while held in reset
    EXPECT_EQ(board.flags.count("i2c-write-in-reset"), 1u);
    // The registers are read only after the release, and they show the reset values, not the 90 or
    // the 1000 written before.
    poke(kPresetctrl, peek(kPresetctrl) | 0x2);

    EXPECT_EQ(reg(I2c::kConset), 0u);
    EXPECT_EQ(stat(), 0xF8);
    EXPECT_EQ(reg(I2c::kSclh), 4u);
    EXPECT_EQ(reg(I2c::kScll), 4u);
    EXPECT_EQ(trace.str(), "S A0?");
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_FALSE(si());
}

TEST_F(I2cModelTest, RegisterFileErrorsAreLoud) {
    reg(I2c::kConclr);
    EXPECT_EQ(board.flags.count("write-only-read"), 1u);
    reg(I2c::kStat, 0);
    EXPECT_EQ(board.flags.count("read-only-write"), 1u);
    // An offset with no register behind it throws, while misuse of an existing register only
    // raises a flag and lets the test go on.
    EXPECT_THROW(reg(0x40), sim::UnmappedAccess);

    // Comes last, since with the clock off any further access to the block would raise this flag
    // too.
    poke(kSysahbclkctrl, peek(kSysahbclkctrl) & ~0x20u);
    reg(I2c::kStat);
    EXPECT_EQ(board.flags.count("unclocked-access"), 1u);
}

}  // namespace

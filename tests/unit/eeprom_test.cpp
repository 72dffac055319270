// The EEPROM driver against the 24C02 model on the I2C model: its transactions on the
// bus, acknowledge polling through a running write cycle, and the error codes, which it
// raises only once the bus is free.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus/i2c-hw.hpp"
#include "chip/cpu.hpp"
#include "chip/systick.hpp"
#include "dev/eeprom-i2c.hpp"
#include "error/error.hpp"
#include "sim/eeprom.hpp"
#include "tests/unit/support/i2c_trace.hpp"
#include "tests/unit/support/running_board.hpp"

namespace {

constexpr std::uint32_t kScll = 0x40000014;
constexpr std::uint32_t kSclh = 0x40000010;

// What the callback saw at the moment of the error. Looking at the bus after the driver has
// returned could not tell whether the STOP came before or after the error was raised.
struct Raised {
    std::uint8_t code;
    bool bus_busy;
    std::string last_on_bus;
};

class EepromTest : public RunningBoardTest {
protected:
    EepromTest() {
        fw::eeprom_init();
        // The error callback is a plain function with no context argument, so it finds the fixture
        // through this pointer. It is set before the callback is installed, so record never meets
        // a null one.
        current = this;
        fw::error_setcb(record);
        // Drops the traffic of eeprom_init, so that a test's trace and log start with its own
        // first transaction.
        trace.clear();
        board.bus.clear_log();
    }
    ~EepromTest() override { current = nullptr; }

    // A callback that returns, so the driver's path after the error shows too.
    static void record(std::uint8_t code) {
        // An error may come before anything was on the bus; back() on an empty list would be
        // undefined, hence the empty token in that case.
        const auto& ev = current->trace.events;
        current->raised.push_back(
            {code, current->board.i2c.bus_busy(), ev.empty() ? "" : I2cTrace::token(ev.back())});
    }

    std::vector<std::uint8_t> codes() const {
        std::vector<std::uint8_t> out;
        for (const Raised& r : raised) out.push_back(r.code);
        return out;
    }

    static inline EepromTest* current = nullptr;
    I2cTrace trace{board.i2c};
    std::vector<Raised> raised;
};

// Acknowledges a write of its address and every byte, but never a read of it.
class WriteOnlyDevice : public sim::I2cDevice {
public:
    void on_start(bool) override {}
    // Accepts 0xA0 but refuses 0xA1. Polling and the word address therefore succeed, and a random
    // read fails only after its repeated START.
    bool on_address(bool read) override { return !read; }
    bool on_write(std::uint8_t) override { return true; }
    std::uint8_t on_read() override { return 0xFF; }
    void on_master_ack(bool) override {}
    void on_stop() override {}
    void on_abort() override {}
};

TEST_F(EepromTest, ByteWriteAndRandomReadOnTheBus) {
    fw::eeprom_write(0x10, 0x2A);
    // Each driver call first polls with a bare address frame and sends its own transaction once
    // that is acknowledged.
    EXPECT_EQ(trace.frames(), (std::vector<std::string>{"S A0 A P", "S A0 A 10 A 2A A P"}));
    trace.clear();

    board.clock.advance(10 * sim::kCyclesPerMs);  // past the write cycle: one poll
    EXPECT_EQ(fw::eeprom_read(0x10), 0x2A);
    EXPECT_EQ(trace.frames(), (std::vector<std::string>{"S A0 A P", "S A0 A 10 A Sr A1 A 2A N P"}));
    EXPECT_TRUE(raised.empty());
    EXPECT_FALSE(board.flags.any());
}

TEST_F(EepromTest, PollingWaitsOutTheWriteCycleAndGoesOnAtTheFirstAcknowledge) {
    for (sim::Cycles cycle : {5 * sim::kCyclesPerMs, 30 * sim::kCyclesPerMs}) {
        SCOPED_TRACE(cycle);
        board.eeprom.set_write_cycle(cycle);
        trace.clear();
        fw::eeprom_write(0x20, 0x5A);
        // Must be worked out before the trace is cleared, because the write cycle counts from the
        // end of the write's STOP.
        const sim::Cycles done = trace.events.back().end + cycle;  // STOP, then the cycle
        trace.clear();

        EXPECT_EQ(fw::eeprom_read(0x20), 0x5A);
        const auto f = trace.frames();
        // At least one refused poll, the accepted poll and the read itself. This also keeps the
        // unsigned size() - 2 below from wrapping round.
        ASSERT_GE(f.size(), 3u);
        // Leaving out the last two frames gives the refused polls: at least 1 for the 5 ms cycle
        // and at least 6 for the 30 ms one.
        EXPECT_GE(f.size() - 2, cycle / (5 * sim::kCyclesPerMs)) << "polled while busy";
        for (std::size_t i = 0; i + 2 < f.size(); ++i) EXPECT_EQ(f[i], "S A0 N P");
        EXPECT_EQ(f[f.size() - 2], "S A0 A P");
        EXPECT_EQ(f.back(), "S A0 A 20 A Sr A1 A 5A N P");

        // Refused exactly while the cycle ran.
        for (const auto& e : trace.events) {
            // Other bytes say nothing about the write cycle; the last byte read, for one, is
            // refused by the master itself.
            if (!e.address) continue;
            EXPECT_EQ(e.ack, e.end >= done) << "address byte ending at " << e.end;
        }
    }
    EXPECT_TRUE(raised.empty());
}

TEST_F(EepromTest, NoDeviceMeans1001PollsThenCode1OnceTheBusIsFree) {
    board.eeprom.set_absent(true);
    struct Case {
        const char* name;
        std::function<void()> op;
    };
    const Case cases[] = {
        {"read", [] { EXPECT_EQ(fw::eeprom_read(0), 0); }},
        {"write", [] { fw::eeprom_write(0, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        raised.clear();
        c.op();
        const auto f = trace.frames();
        // After giving up on polling, the driver still attempts the transaction. Its address is
        // refused too, so that frame looks like one more poll: 1002 in all.
        EXPECT_EQ(f.size(), 1001u + 1u) << "1001 polls, then the transaction's own try";
        for (const auto& frame : f) EXPECT_EQ(frame, "S A0 N P");
        // All those refusals add up to a single error, raised by the transaction and not by the
        // polls.
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].code, 1);
        EXPECT_EQ(raised[0].last_on_bus, "P");
        EXPECT_FALSE(raised[0].bus_busy);
    }
}

TEST_F(EepromTest, EachFailingPhaseRaisesItsCodeAfterTheStop) {
    WriteOnlyDevice write_only;
    enum class Op { Read, Write };
    struct Case {
        const char* name;
        std::function<void()> fault;
        Op op;
        std::uint8_t code;
        const char* failing_frame;
    };
    // A refused address byte gives code 1, a refused word address or data byte code 2. None of the
    // faults touches the polling frame, so the driver gets past it and fails in the phase named.
    const Case cases[] = {
        {"write: word address refused", [&] { board.eeprom.set_nack_word_address(true); },
         Op::Write, 2, "S A0 A 00 N P"},
        {"write: data refused", [&] { board.eeprom.set_nack_data(true); }, Op::Write, 2,
         "S A0 A 00 A 2A N P"},
        {"read: word address refused", [&] { board.eeprom.set_nack_word_address(true); }, Op::Read,
         2, "S A0 A 00 N P"},
        {"read: read address refused", [&] { board.i2c.attach(0x50, write_only); }, Op::Read, 1,
         "S A0 A 00 A Sr A1 N P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        raised.clear();
        c.fault();
        if (c.op == Op::Read) {
            EXPECT_EQ(fw::eeprom_read(0), 0);
        } else {
            fw::eeprom_write(0, 0x2A);
        }
        // Unlike the raw writes in the model's tests, the driver sends nothing after the refused
        // byte except the STOP.
        EXPECT_EQ(trace.frames(), (std::vector<std::string>{"S A0 A P", c.failing_frame}));
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].code, c.code);
        EXPECT_EQ(raised[0].last_on_bus, "P");
        EXPECT_FALSE(raised[0].bus_busy);

        // Undoes whichever fault the case set. 0x50 is the 7-bit address behind the bus bytes 0xA0
        // and 0xA1, and attaching the EEPROM there again displaces the write-only device.
        board.eeprom.set_nack_word_address(false);
        board.eeprom.set_nack_data(false);
        board.i2c.attach(0x50, board.eeprom);
    }
    EXPECT_EQ(board.eeprom.at(0), 0xFF) << "no failed write reached the array";
}

TEST_F(EepromTest, OnlyTheLowByteOfTheAddressGoesOnTheBus) {
    board.eeprom.poke(0x23, 0x77);
    // 0x123 is cut to 0x23, and 0x1A5 below to 0xA5; the upper bits are dropped without an error.
    EXPECT_EQ(fw::eeprom_read(0x123), 0x77);
    EXPECT_EQ(trace.frames().back(), "S A0 A 23 A Sr A1 A 77 N P");
    fw::eeprom_write(0x1A5, 0x3C);
    EXPECT_EQ(trace.frames().back(), "S A0 A A5 A 3C A P");
}

TEST_F(EepromTest, EveryTransactionRestoresTheSavedRate) {
    fw::i2c_set_config(90);  // someone else's setting
    // Leaves out the register writes of the foreign setting, so the first two log entries belong
    // to the read and must put the rate back before any START.
    board.bus.clear_log();
    fw::eeprom_read(0);
    const auto& log = board.bus.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], (sim::Access{log[0].time, kScll, true, 360}));
    EXPECT_EQ(log[1], (sim::Access{log[1].time, kSclh, true, 360}));
    // Checks the rate on the wire as well, as the SCL high time of each traced event.
    for (const auto& e : trace.events) EXPECT_EQ(e.scl_high, 360u);
}

TEST_F(EepromTest, WriteProtectTouchesNoRegister) {
    fw::eeprom_write_protect(0);
    fw::eeprom_write_protect(1);
    // The log holds reads as well as writes, so neither call even looked at a register.
    EXPECT_TRUE(board.bus.log().empty());
}

// Thrown from the LED's change handler to get out of the default error callback, which blinks
// without end.
struct LedStop {};

// The whole chain with a bus held low from the start: every START times out, the read
// fails with code 1, and the default callback blinks it.
using EepromHeldBusTest = BoardTest;

TEST_F(EepromHeldBusTest, EndsInBlinkCode1) {
    // Long accesses keep the thousand ten-millisecond waits short to run.
    pass_time_per_access(board, 10 * sim::kCyclesPerUs);
    board.bus.set_logging(false);
    // Exception 15 is SysTick on a Cortex-M core. Passing it on makes the firmware's tick count
    // run with model time.
    board.raise_exception = [](int n) {
        if (n == 15) fw::systick_interrupt();
    };
    // Needs the time per access set above: if no time passed, the PLL would not lock and the core
    // would stay on the 12 MHz IRC.
    fw::cpu_init();
    fw::systick_init();
    fw::error_init();
    fw::eeprom_init();
    I2cTrace trace(board.i2c);
    board.led.on_change([&](const sim::Led::Change&) {
        // Code 1 is two flashes, so lit, dark, lit, dark makes one full period of four changes.
        if (board.led.timeline().size() == 4) throw LedStop{};
    });

    // Held low only after the set-up above, so the waits measured from start belong to the read
    // alone.
    board.eeprom.set_sda_held_low(true);
    const sim::Cycles start = board.clock.now();
    const std::uint32_t ticks_before = fw::systick_get_ticks();
    EXPECT_THROW(fw::eeprom_read(0), LedStop);

    EXPECT_TRUE(trace.events.empty()) << "no START ever got through";
    const auto& t = board.led.timeline();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ((std::vector<bool>{t[0].lit, t[1].lit, t[2].lit, t[3].lit}),
              (std::vector<bool>{true, false, true, false}))
        << "two flashes: code 1";
    // 1001 polls plus the transaction's own START, at 10 ms each, make at least 10.02 s before the
    // first flash.
    EXPECT_GE(t[0].time - start, 1002 * 10 * sim::kCyclesPerMs) << "each START waited its bound";
    // The fake delay and the SysTick model must not both count the same millisecond.
    const double ms = static_cast<double>(board.clock.now() - start) / sim::kCyclesPerMs;
    // A tolerance of one tick covers the partial milliseconds at the two ends; counting twice
    // would give about double.
    EXPECT_NEAR(fw::systick_get_ticks() - ticks_before, ms, 1.0) << "one tick, one count";
}

}  // namespace

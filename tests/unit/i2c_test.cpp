// The I2C master driver on the board model: rates, the bring-up order, results by state,
// the acknowledge control of reads, and a bus held low.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bus/i2c-hw.hpp"
#include "chip/systick.hpp"
#include "sim/i2c.hpp"
#include "tests/unit/support/i2c_trace.hpp"
#include "tests/unit/support/running_board.hpp"

namespace {

using sim::I2c;

constexpr std::uint32_t kConset = 0x40000000;
constexpr std::uint32_t kScll = 0x40000014;
constexpr std::uint32_t kSclh = 0x40000010;
constexpr std::uint32_t kConclr = 0x40000018;
constexpr std::uint32_t kDat = 0x40000008;
constexpr std::uint32_t kPresetctrl = 0x40048004;
constexpr std::uint32_t kSysahbclkctrl = 0x40048080;
constexpr std::uint32_t kIoconPio0_4 = 0x40044030;
constexpr std::uint32_t kIoconPio0_5 = 0x40044034;

class I2cDriverTest : public RunningBoardTest {
protected:
    // Leaves the reads out and keeps the log order, so a test can pin the sequence of stores
    // without depending on how often the driver polls a register.
    std::vector<sim::Access> writes() const {
        std::vector<sim::Access> out;
        for (const auto& a : board.bus.log()) {
            if (a.write) out.push_back(a);
        }
        return out;
    }

    std::uint8_t state() const { return board.i2c.state_code(); }

    // Ends whatever frame a case left open.
    void free_bus() {
        // SDA is let go before the STOP, since a STOP is a rise of SDA while SCL is high. AA is
        // cleared by hand because one case sets it directly; left on, it would have the next
        // case's received byte acknowledged. The trace is emptied last, so this STOP does not show
        // in it.
        board.i2c.set_sda_stuck(false);
        board.eeprom.set_nack_data(false);
        fw::i2c_stop();
        board.bus.write(kConclr, I2c::kAa);
        trace.clear();
    }

    // A member of the derived fixture, so it is built after the board it watches and destroyed
    // before it.
    I2cTrace trace{board.i2c};
};

TEST_F(I2cDriverTest, InitGivesSclhAndScllHalfTheDivisor) {
    struct Case {
        std::uint32_t khz;
        std::uint32_t half;
    };
    // Each phase is 36000 / kHz rounded down, half of 72 MHz over the rate: 100 gives 360, and 7
    // gives 5142 from 5142.86. 536870912 is 2^29, and 2^29 * 1000 is 125 * 2^32, which is 0 in 32
    // bits. 9000 gives exactly 4; 20000 would give 1 and is raised to 4.
    const Case cases[] = {
        {100, 360},
        {400, 90},
        {1, 36000},
        {7, 5142},
        // A rate of 0, or one whose product with 1000 wraps to 0, gets the slowest SCL.
        {0, 0xFFFF},
        {536870912, 0xFFFF},
        // Above what the block can do: its shortest phases.
        {9000, 4},
        {20000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.khz);
        board.bus.clear_log();
        // The call returns the rate asked for, even where the phases were limited.
        EXPECT_EQ(fw::i2c_init(c.khz), c.khz);
        EXPECT_EQ(accesses_to(kScll).back().value, c.half);
        EXPECT_EQ(accesses_to(kSclh).back().value, c.half);
        EXPECT_EQ(fw::i2c_get_config(), c.half);
    }
}

TEST_F(I2cDriverTest, InitResetsClocksRoutesThenEnables) {
    board.bus.clear_log();
    fw::i2c_init(100);
    std::vector<std::uint32_t> order;
    for (const auto& a : writes()) order.push_back(a.addr);
    const std::vector<std::uint32_t> expected = {
        kPresetctrl, kPresetctrl, kSysahbclkctrl, kIoconPio0_4, kIoconPio0_5,
        kConclr,     kScll,       kSclh,          kConset,
    };
    EXPECT_EQ(order, expected);

    const auto w = writes();
    // The reset bit is active low: 0 holds the I2C block in reset and 1 lets it run. Bit 5 of the
    // third write is the block's bus clock.
    EXPECT_EQ(w[0].value & 0x2, 0u) << "reset asserted";
    EXPECT_EQ(w[1].value & 0x2, 0x2u) << "then released";
    EXPECT_EQ(w[2].value & 0x20, 0x20u);
    EXPECT_EQ(w[3].value & 0x7, 1u) << "SCL";
    EXPECT_EQ(w[4].value & 0x7, 1u) << "SDA";
    // 0x6C is AAC 0x04, SIC 0x08, STAC 0x20 and I2ENC 0x40, so the block is off with no request
    // pending while the SCL phases are loaded. I2EN, 0x40, is then the last write.
    EXPECT_EQ(w[5].value, 0x6Cu);
    EXPECT_EQ(w[8].value, 0x40u);
    EXPECT_TRUE(accesses_to(kConset).size() == 1) << "I2EN by a plain write, no read first";
    EXPECT_EQ(board.i2c.control(), I2c::kI2en);
}

TEST_F(I2cDriverTest, ConfigWordRestoresBothPhases) {
    fw::i2c_init(100);
    EXPECT_EQ(fw::i2c_get_config(), 360);
    board.bus.clear_log();
    fw::i2c_set_config(90);
    const auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    // The expected time is copied from the entry itself, so only address, direction and value are
    // really compared.
    EXPECT_EQ(w[0], (sim::Access{w[0].time, kScll, true, 90}));
    EXPECT_EQ(w[1], (sim::Access{w[1].time, kSclh, true, 90}));

    fw::i2c_start();
    fw::i2c_write(0xA0);
    // Event 0 is the START and event 1 the address byte. Its measured phases show that the
    // restored word reaches the wire and not just the registers.
    EXPECT_EQ(trace.events.at(1).scl_high, 90u);
    EXPECT_EQ(trace.events.at(1).scl_low, 90u);
}

TEST_F(I2cDriverTest, WriteLoadsTheByteThenClearsSiAndStaAndWaits) {
    fw::i2c_init(100);
    fw::i2c_start();
    board.bus.clear_log();
    fake_delay::calls.clear();
    fw::i2c_write(0xA0);
    // DAT has to be loaded before SI is cleared, because clearing SI lets the block shift the byte
    // out. 0x38 is SIC 0x08, STAC 0x20 and the reserved 0x10.
    const auto w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], (sim::Access{w[0].time, 0x40000008, true, 0xA0}));
    // Bit 4 is reserved in CONCLR; it goes out as 1 all the same.
    EXPECT_EQ(w[1], (sim::Access{w[1].time, kConclr, true, 0x38}));
    EXPECT_EQ(fake_delay::calls, (std::vector<std::uint32_t>{1}));
}

// The control writes of each phase in their order, with the driver's waits between them:
// SI is cleared before STA is set, STO is set before SI is cleared, AA is settled before
// SI lets the byte in and SI is cleared once more after the byte is taken. "CONSET+20" is
// a read-modify-write that adds 0x20.
TEST_F(I2cDriverTest, EachPhaseWritesItsControlBitsInOrderThenWaits) {
    fw::i2c_init(100);
    fw::i2c_start();
    fw::i2c_write(0xA0);
    fw::i2c_write(0x00);
    // Turns the bus log since the last clear into one line of text. A gap of at least a
    // millisecond between two neighbouring accesses counts as a wait; polling reads move `last`
    // along and print nothing, so time spent polling is not taken for one.
    auto log_of = [&] {
        std::string out;
        std::uint32_t conset_read = 0;
        sim::Cycles last = 0;
        for (const sim::Access& a : board.bus.log()) {
            if (!out.empty() && a.time - last >= sim::kCyclesPerMs) out += " wait";
            last = a.time;
            char buf[32] = "";
            if (a.addr == kConset && !a.write) conset_read = a.value;
            // Prints only the bits the write adds to the value last read: 0x60 stored after
            // reading 0x40 comes out as +20.
            if (a.addr == kConset && a.write)
                std::snprintf(buf, sizeof buf, "CONSET+%02X", a.value & ~conset_read);
            if (a.addr == kConclr) std::snprintf(buf, sizeof buf, "CONCLR %02X", a.value);
            // The read form has no conversion for the value; printf-style functions ignore surplus
            // arguments.
            if (a.addr == kDat)
                std::snprintf(buf, sizeof buf, a.write ? "DAT %02X" : "read DAT", a.value);
            if (*buf) out += (out.empty() ? "" : " ") + std::string(buf);
        }
        // A wait at the end of a phase has no access after it, so it is measured against the
        // present time.
        if (board.clock.now() - last >= sim::kCyclesPerMs) out += " wait";
        return out;
    };
    struct Case {
        const char* name;
        std::function<void()> phase;
        const char* writes;
    };
    // The phases continue one transfer, so their order matters: each starts in the bus state the
    // one before it left, beginning from the A0 00 write above.
    const Case cases[] = {
        {"repeated START", [] { fw::i2c_start(); }, "CONCLR 08 CONSET+20"},
        {"address", [] { fw::i2c_write(0xA1); }, "DAT A1 CONCLR 38 wait"},
        {"read, no acknowledge", [] { fw::i2c_read(0); },
         "CONCLR 04 CONCLR 08 wait read DAT CONCLR 08"},
        {"STOP", [] { fw::i2c_stop(); }, "CONSET+10 CONCLR 08 wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.bus.clear_log();
        fake_delay::calls.clear();
        c.phase();
        EXPECT_EQ(log_of(), c.writes);
        const bool waits = std::string(c.writes).find("wait") != std::string::npos;
        EXPECT_EQ(fake_delay::calls,
                  waits ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    }
    EXPECT_EQ(trace.str(), "S A0 A 00 A Sr A1 A FF N P");
}

TEST_F(I2cDriverTest, WriteResultFollowsTheState) {
    fw::i2c_init(100);
    using fw::i2c_start;
    using fw::i2c_write;
    struct Case {
        const char* name;
        std::function<void()> before;
        std::uint8_t byte;
        std::uint8_t state;
        std::uint8_t result;
    };
    // The result is 0 for the states 0x18, 0x28, 0x40 and 0x50, where the byte was acknowledged,
    // and 1 for the others. In the two "byte received" cases the address had the read bit set, so
    // the write's clearing of SI clocks a byte in and the value passed does not go out.
    const Case cases[] = {
        {"SLA+W acknowledged", [] { i2c_start(); }, 0xA0, 0x18, 0},
        {"SLA+W not acknowledged", [] { i2c_start(); }, 0x84, 0x20, 1},
        {"data acknowledged",
         [] {
             i2c_start();
             i2c_write(0xA0);
         },
         0x00, 0x28, 0},
        {"data not acknowledged",
         [&] {
             board.eeprom.set_nack_data(true);
             i2c_start();
             i2c_write(0xA0);
             i2c_write(0x00);
         },
         0x5A, 0x30, 1},
        {"SLA+R acknowledged", [] { i2c_start(); }, 0xA1, 0x40, 0},
        {"SLA+R not acknowledged", [] { i2c_start(); }, 0x85, 0x48, 1},
        {"byte received with ACK",
         [&] {
             i2c_start();
             i2c_write(0xA1);
             // Set past the driver, since i2c_write leaves AA alone; with AA on, the received byte
             // is acknowledged and the state becomes 0x50 instead of 0x58.
             board.bus.write(kConset, I2c::kAa);
         },
         0x00, 0x50, 0},
        {"byte received without ACK",
         [] {
             i2c_start();
             i2c_write(0xA1);
         },
         0x00, 0x58, 1},
        {"arbitration lost",
         [&] {
             i2c_start();
             // The first bit of 0xA0 is 1, so a line held low differs from what the master sends
             // and arbitration is lost at once.
             board.i2c.set_sda_stuck(true);
         },
         0xA0, 0x38, 1},
        {"bus error",
         [&] {
             i2c_start();
             // Pull SDA in the first SCL high phase of the byte that follows.
             board.clock.schedule_in(360 + 180 + 50, [&] { board.i2c.set_sda_stuck(true); });
         },
         0xA0, 0x00, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        EXPECT_EQ(i2c_write(c.byte), c.result);
        // Read before free_bus(), whose STOP moves the state on.
        EXPECT_EQ(state(), c.state);
        free_bus();
    }
}

TEST_F(I2cDriverTest, ReadSetsOrClearsAcknowledgeBeforeReleasingTheByte) {
    board.eeprom.poke(0, 0x11);
    board.eeprom.poke(1, 0x22);
    fw::i2c_init(100);
    fw::i2c_start();
    ASSERT_EQ(fw::i2c_write(0xA1), 0);

    board.bus.clear_log();
    EXPECT_EQ(fw::i2c_read(1), 0x11);
    // Both directions are counted: entry 0 is the read and entry 1 the store that adds AA.
    const auto conset = accesses_to(kConset);
    ASSERT_EQ(conset.size(), 2u) << "AA by read-modify-write";
    EXPECT_NE(conset[1].value & I2c::kAa, 0u);
    for (const auto& a : accesses_to(kConclr)) EXPECT_EQ(a.value, 0x08u) << "no AAC";

    board.bus.clear_log();
    EXPECT_EQ(fw::i2c_read(0), 0x22);
    EXPECT_TRUE(accesses_to(kConset).empty());
    const auto conclr = accesses_to(kConclr);
    ASSERT_EQ(conclr.size(), 3u);
    // AAC comes first, so the block already knows to refuse the byte when the first SIC lets it
    // in. The second SIC follows the read of DAT.
    EXPECT_EQ(conclr[0].value, 0x04u);
    EXPECT_EQ(conclr[1].value, 0x08u);
    EXPECT_EQ(conclr[2].value, 0x08u);

    fw::i2c_stop();
    EXPECT_EQ(trace.str(), "S A1 A 11 A 22 N P");
    EXPECT_FALSE(board.flags.any()) << "the STOP after the last SI clear is a clean one";
}

TEST_F(I2cDriverTest, StartReturnsOnARepeatedStartAsOnAFirstOne) {
    fw::i2c_init(100);
    fw::i2c_start();
    // The block reports 0x08 after a first START and 0x10 after a repeated one, so a wait for 0x08
    // alone would not end on the second call.
    EXPECT_EQ(state(), 0x08);
    fw::i2c_write(0xA0);
    fw::i2c_write(0x00);
    fw::i2c_start();
    EXPECT_EQ(state(), 0x10);
    EXPECT_NE(board.i2c.control() & I2c::kSi, 0u);
    EXPECT_EQ(trace.str(), "S A0 A 00 A Sr");
}

// Another device holding SDA low lets no START through. The wait gives up after its
// bound in ticks and leaves the block idle, so the next write reports 1.
TEST_F(I2cDriverTest, StartOnAHeldBusGivesUpAndTheNextWriteFails) {
    // Exception 15 is SysTick. Without its handler the tick count would stand still, and the
    // driver's wait is bounded in those ticks.
    board.raise_exception = [](int n) {
        if (n == 15) fw::systick_interrupt();
    };
    fw::systick_init();
    fw::i2c_init(100);
    board.i2c.set_sda_stuck(true);
    board.bus.set_budget(2'000'000);  // an unbounded wait ends the test, not the run

    const std::uint32_t before = fw::systick_get_ticks();
    fw::i2c_start();
    const std::uint32_t waited = fw::systick_get_ticks() - before;
    // The start can fall anywhere within a tick, so the same bound may show as 11 or 12.
    EXPECT_GE(waited, 11u);
    EXPECT_LE(waited, 12u);
    EXPECT_EQ(board.i2c.control() & (I2c::kSta | I2c::kSi), 0u) << "request withdrawn";

    EXPECT_EQ(fw::i2c_write(0xA0), 1);
    fw::i2c_stop();
    EXPECT_EQ(board.i2c.control() & I2c::kSto, 0u);

    // Once the line lets go nothing stray goes on the bus.
    board.i2c.set_sda_stuck(false);
    // Gives a START still pending in the block time to appear; one SCL period is only 720 cycles.
    board.clock.advance(sim::kCyclesPerMs);
    EXPECT_TRUE(trace.events.empty());
}

}  // namespace

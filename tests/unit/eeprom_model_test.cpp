// The 24C02 model: what commits a write and when, page wrap, reads, power cuts, the
// image file and the fault switches. The I2C driver serves as the bus master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bus/i2c-hw.hpp"
#include "sim/eeprom.hpp"
#include "tests/unit/support/i2c_trace.hpp"
#include "tests/unit/support/running_board.hpp"

namespace {

using fw::i2c_read;
using fw::i2c_start;
using fw::i2c_stop;
using fw::i2c_write;

constexpr sim::Cycles kMs = sim::kCyclesPerMs;

// Members are built before the constructor body runs, so trace already listens when i2c_init sets
// up the bus. write() notes in stop_end when its STOP ended, and the tests count the write cycle
// from that moment, not from the current time.
class EepromModelTest : public RunningBoardTest {
protected:
    EepromModelTest() { fw::i2c_init(100); }

    // S, 0xA0, word address, the bytes, P; false if any byte went unacknowledged.
    bool write(std::uint8_t word, const std::vector<std::uint8_t>& bytes) {
        // There is no short circuit: each i2c_write runs even after an earlier byte was refused,
        // so the whole frame goes out and ok only remembers the failure. FaultSwitches compares
        // such full frames, for example "S A0 N 00 N 2A N P".
        bool ok = true;
        i2c_start();
        ok &= i2c_write(0xA0) == 0;
        ok &= i2c_write(word) == 0;
        for (std::uint8_t b : bytes) ok &= i2c_write(b) == 0;
        i2c_stop();
        // The STOP was just sent, so it is the last event in the trace, and its end is where the
        // device's write cycle begins.
        stop_end = trace.events.back().end;
        return ok;
    }

    // Random read of n bytes, acknowledging all but the last.
    std::vector<std::uint8_t> read(std::uint8_t word, int n) {
        // The write part only loads the device's address counter with word. The second START turns
        // the bus round without a STOP, and 0xA1 then reads from that counter.
        i2c_start();
        i2c_write(0xA0);
        i2c_write(word);
        i2c_start();
        i2c_write(0xA1);
        std::vector<std::uint8_t> out;
        // For n = 3 the argument is 1, 1, 0. The final refusal makes the device let go of SDA, so
        // that the STOP can be formed.
        for (int i = 0; i < n; ++i) out.push_back(i2c_read(i + 1 < n));
        i2c_stop();
        return out;
    }

    // Sends an address with no data, which starts no write cycle. It leaves stop_end alone, so a
    // test may poll and still measure from its last write.
    bool address_acked() {
        i2c_start();
        const bool ack = i2c_write(0xA0) == 0;
        i2c_stop();
        return ack;
    }

    // Takes an absolute time. Bus time already spent on polls since the STOP therefore does not
    // shift the moment being checked.
    void run_to(sim::Cycles t) { board.clock.advance_to(t); }

    sim::Eeprom& eeprom = board.eeprom;
    I2cTrace trace{board.i2c};
    sim::Cycles stop_end = 0;
};

TEST_F(EepromModelTest, AWriteReachesTheArrayWhenItsCycleEnds) {
    const sim::Cycles cycle = 20 * kMs;  // room for a poll inside it
    eeprom.set_write_cycle(cycle);
    ASSERT_TRUE(write(0x20, {0x11}));
    EXPECT_TRUE(eeprom.busy());
    EXPECT_EQ(eeprom.at(0x20), 0xFF);
    EXPECT_FALSE(address_acked()) << "silent during the write cycle";

    // One clock cycle before the end the byte is still pending; at the exact end it is in the
    // array. The two checks pin the boundary from both sides.
    run_to(stop_end + cycle - 1);
    EXPECT_TRUE(eeprom.busy());
    EXPECT_EQ(eeprom.at(0x20), 0xFF);
    run_to(stop_end + cycle);
    EXPECT_FALSE(eeprom.busy());
    EXPECT_EQ(eeprom.at(0x20), 0x11);
    EXPECT_TRUE(address_acked());
}

TEST_F(EepromModelTest, PageWriteWrapsInsideItsEightBytes) {
    // The page is 0x08 to 0x0F. B0 to B2 land at 0x0D to 0x0F, B3 to B7 wrap to 0x08 to 0x0C, then
    // B8 and B9 overwrite B0 and B1 at 0x0D and 0x0E. The next address is 0x0F, which still holds
    // B2.
    ASSERT_TRUE(write(0x0D, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9}));
    run_to(stop_end + sim::Eeprom::kWriteCycle);
    const std::uint8_t page[8] = {0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xB2};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(eeprom.at(static_cast<std::uint8_t>(0x08 + i)), page[i]);
    }
    // The bytes just below and just above the page stay erased, so nothing spilled over either
    // edge.
    EXPECT_EQ(eeprom.at(0x07), 0xFF);
    EXPECT_EQ(eeprom.at(0x10), 0xFF);
    EXPECT_EQ(eeprom.address_counter(), 0x0F) << "the counter wrapped with the bytes";
}

TEST_F(EepromModelTest, OnlyACompleteByteFollowedByStopIsWritten) {
    struct Case {
        const char* name;
        std::function<void()> frame;
    };
    // The cases run one after another on the same device and all aim at 0x40, so each has to undo
    // its own fault. The commit count is cumulative and must stay zero throughout.
    const Case cases[] = {
        {"repeated START instead of STOP",
         [] {
             i2c_start();
             i2c_write(0xA0);
             i2c_write(0x40);
             i2c_write(0x42);
             // This START drops the complete byte 0x42 that was waiting for a STOP. The STOP
             // further down ends a read and so commits nothing.
             i2c_start();
             i2c_write(0xA1);
             i2c_read(0);
             i2c_stop();
         }},
        {"a broken byte after a complete one",
         [&] {
             i2c_start();
             i2c_write(0xA0);
             i2c_write(0x40);
             i2c_write(0x42);
             board.i2c.set_sda_stuck(true);  // the next byte loses the bus halfway
             i2c_write(0x43);
             board.i2c.set_sda_stuck(false);
             // The bus is free again, but this STOP must not commit 0x42 either, although that
             // byte arrived whole before the broken one.
             i2c_stop();
         }},
        {"STOP after the word address alone",
         [] {
             i2c_start();
             i2c_write(0xA0);
             i2c_write(0x40);
             i2c_stop();
         }},
        {"data refused",
         [&] {
             eeprom.set_nack_data(true);
             i2c_start();
             i2c_write(0xA0);
             i2c_write(0x40);
             i2c_write(0x42);
             i2c_stop();
             eeprom.set_nack_data(false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.frame();
        EXPECT_FALSE(eeprom.busy()) << "no write cycle started";
        // Time for a write cycle to run out, so a commit wrongly scheduled by the frame would show
        // in the checks below.
        board.clock.advance(10 * kMs);
        EXPECT_EQ(eeprom.at(0x40), 0xFF);
        EXPECT_EQ(eeprom.writes_committed(), 0u);
    }
}

TEST_F(EepromModelTest, ReadsFollowTheAddressCounterAndWrapAtTheTop) {
    eeprom.poke(0xFE, 0x01);
    eeprom.poke(0xFF, 0x02);
    eeprom.poke(0x00, 0x03);
    // Reads wrap at the end of the 256 bytes, not at a page edge: 0xFE, 0xFF, then 0x00, which
    // leaves the counter at 0x01.
    EXPECT_EQ(read(0xFE, 3), (std::vector<std::uint8_t>{0x01, 0x02, 0x03}));
    EXPECT_EQ(eeprom.address_counter(), 0x01);

    // A current-address read carries on from there.
    eeprom.poke(0x01, 0x04);
    i2c_start();
    i2c_write(0xA1);
    EXPECT_EQ(i2c_read(0), 0x04);
    i2c_stop();
}

TEST_F(EepromModelTest, APowerCutLeavesOnlyCommittedBytes) {
    // Old values other than 0xFF show that an interrupted write keeps the previous byte and does
    // not leave an erased one.
    eeprom.poke(0x30, 0x99);
    eeprom.poke(0x31, 0x98);
    ASSERT_TRUE(write(0x31, {0x42}));
    run_to(stop_end + sim::Eeprom::kWriteCycle);
    ASSERT_TRUE(write(0x30, {0x41}));
    run_to(stop_end + sim::Eeprom::kWriteCycle / 2);

    eeprom.power_cut();
    // Runs past the moment when the cut cycle would have ended, to show that the pending byte is
    // not committed later.
    board.clock.advance(10 * kMs);
    EXPECT_EQ(eeprom.at(0x30), 0x99) << "cut in its write cycle";
    EXPECT_EQ(eeprom.at(0x31), 0x42) << "committed before the cut";
    EXPECT_FALSE(eeprom.busy());
    EXPECT_TRUE(address_acked());
}

TEST_F(EepromModelTest, PowerHeldUpFinishesAWriteCycleOfAnyLength) {
    eeprom.set_write_cycle(sim::Cycles(1e9) * kMs);  // far beyond anything the board waits
    ASSERT_TRUE(write(0x40, {0x5A}));
    ASSERT_TRUE(eeprom.busy());
    // Commits at once, without the test moving the clock to the distant end of the cycle.
    eeprom.finish_write_cycle();
    EXPECT_FALSE(eeprom.busy());
    EXPECT_EQ(eeprom.at(0x40), 0x5A);
    EXPECT_EQ(eeprom.writes_committed(), 1u);
    eeprom.finish_write_cycle();  // nothing running: nothing happens
    EXPECT_EQ(eeprom.writes_committed(), 1u);
    EXPECT_FALSE(board.clock.next_event()) << "the cycle's end is no longer pending";
}

TEST_F(EepromModelTest, ImageFileHoldsTheRaw256Bytes) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running side by side off each other's file. A leftover
    // under the same name is removed first, since the first load expects no file.
    const std::string path =
        (dir / ("eeprom-model-" + std::to_string(::getpid()) + ".bin")).string();
    std::filesystem::remove(path);

    // These devices are on no bus and share a clock of their own; only their contents and the file
    // matter here.
    sim::Clock clock;
    sim::Eeprom fresh(clock);
    EXPECT_FALSE(fresh.load(path)) << "no file: a fresh device";
    for (std::uint8_t b : fresh.contents()) ASSERT_EQ(b, 0xFF);

    fresh.poke(0, 7);
    fresh.poke(255, 9);
    fresh.save(path);
    EXPECT_EQ(std::filesystem::file_size(path), 256u);

    sim::Eeprom again(clock);
    EXPECT_TRUE(again.load(path));
    EXPECT_EQ(again.contents(), fresh.contents());

    // The temporary stream closes at the end of this statement, so the five bytes are on disk
    // before load reads them. A missing file returns false, but one of the wrong size throws.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_THROW(again.load(path), std::runtime_error);
    std::filesystem::remove(path);
}

TEST_F(EepromModelTest, FaultSwitches) {
    struct Case {
        const char* name;
        std::function<void(bool)> fault;
        const char* frame;
    };
    const Case cases[] = {
        {"absent", [&](bool on) { eeprom.set_absent(on); }, "S A0 N 00 N 2A N P"},
        {"word address refused", [&](bool on) { eeprom.set_nack_word_address(on); },
         "S A0 A 00 N 2A N P"},
        {"data refused", [&](bool on) { eeprom.set_nack_data(on); }, "S A0 A 00 A 2A N P"},
    };
    // No row gets its data byte acknowledged, so no write cycle starts and the next row meets a
    // device that is ready.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        c.fault(true);
        write(0x00, {0x2A});
        EXPECT_EQ(trace.str(), c.frame);
        c.fault(false);
    }

    // A slow write cycle keeps the device silent for as long.
    eeprom.set_write_cycle(40 * kMs);
    ASSERT_TRUE(write(0x00, {0x2A}));
    run_to(stop_end + 39 * kMs);
    EXPECT_TRUE(eeprom.busy());
    run_to(stop_end + 40 * kMs);
    EXPECT_EQ(eeprom.at(0), 0x2A);

    // One chosen acknowledge refused, counted over addresses and written bytes alike,
    // then the device answers as before.
    const char* refused[] = {"S A0 N 00 N 2A N P", "S A0 A 00 N 2A N P", "S A0 A 00 A 2A N P"};
    for (std::uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // The 40 ms cycle set above still applies, and the second write of the previous round
        // started one; 50 ms outlasts it.
        run_to(board.clock.now() + 50 * kMs);  // any write cycle over
        // acks() is the count so far, so k = 0 refuses the address byte, 1 the word address and 2
        // the data byte of the next frame.
        eeprom.set_nack_at(eeprom.acks() + k);
        trace.clear();
        write(0x00, {0x2A});
        // Sent straight after the refused frame. It is acknowledged throughout only because that
        // frame started no write cycle and the refusal applied once.
        write(0x00, {0x2A});
        EXPECT_EQ(trace.str(), std::string(refused[k]) + " S A0 A 00 A 2A A P");
        eeprom.set_nack_at(std::nullopt);
    }

    // SDA held low by the device: the bus never comes free, until it lets go.
    eeprom.set_sda_held_low(true);
    EXPECT_TRUE(board.i2c.bus_busy());
    eeprom.set_sda_held_low(false);
    EXPECT_FALSE(board.i2c.bus_busy());
}

}  // namespace

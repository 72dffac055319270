// The session's decoded bus of a boot of the real image: the LCD bytes the controller
// itself took, the I2C transfers a fresh or missing EEPROM gives, only what reaches the
// devices' pins when the firmware routes a line wrong, kept whole across a snapshot taken
// in the middle of a transfer, and bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.hpp"
#include "tests/image/support.hpp"
#include "vboard/session/snapshot.hpp"
#include "vboard/views/bus_decode.hpp"

namespace {

using image_test::firmware;
using T = emu::BusTransaction;

emu::BootOptions recording(emu::Faults faults = {}, std::size_t limit = 1'000'000) {
    emu::BootOptions o;
    o.faults = faults;
    o.bus_limit = limit;
    o.blink_periods = 1;
    return o;
}

std::vector<T> of(const emu::Session& s, T::Bus bus) {
    std::vector<T> out;
    for (const T& t : s.bus()->transactions())
        if (t.bus == bus) out.push_back(t);
    return out;
}

std::vector<std::string> i2c_words(const emu::Session& s) {
    std::vector<std::string> out;
    for (const T& t : of(s, T::Bus::I2c)) out.push_back(t.bytes());
    return out;
}

struct Case {
    const char* name;
    emu::Faults faults;
    std::vector<std::string> first_transfers;  // the boot's first I2C transfers, in words
};

emu::Faults no_eeprom() {
    emu::Faults f;
    f.no_eeprom = true;
    return f;
}

TEST(BusRecord, DecodesTheBootAsTheDevicesSawIt) {
    const Case cases[] = {
        // A fresh EEPROM: the write cycle polled, byte 0 read back as 0xFF (the master
        // refuses the last byte it reads), then 0x00 written.
        {"fresh EEPROM",
         {},
         {"0xA0 write A", "0xA0 write A 0x00 A Sr 0xA1 read A 0xFF N", "0xA0 write A",
          "0xA0 write A 0x00 A 0x00 A"}},
        {"no EEPROM", no_eeprom(), {"0xA0 write N"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Session s(firmware(), recording(c.faults));
        s.power_on();
        s.board().lcd.set_logging(true);
        emu::RunEnd end(s);
        s.run_until(end.limit(), [&] { return end.reached(); });
        emu::finish(s, end.end().value_or(emu::BootResult::End::TimeLimit));

        // Every byte the LCD took, command or data as the controller latched A0.
        const auto lcd = of(s, T::Bus::Lcd);
        const auto& log = s.board().lcd.log();
        ASSERT_EQ(lcd.size(), log.size());
        for (std::size_t i = 0; i < log.size(); ++i) {
            ASSERT_EQ(lcd[i].time, log[i].time) << i;
            ASSERT_EQ(lcd[i].byte, log[i].value) << i;
            ASSERT_EQ(lcd[i].command, !log[i].data) << i;
            ASSERT_LT(lcd[i].time, lcd[i].end) << i;
        }

        const auto words = i2c_words(s);
        ASSERT_GE(words.size(), c.first_transfers.size());
        EXPECT_EQ(
            std::vector(words.begin(), words.begin() + std::ptrdiff_t(c.first_transfers.size())),
            c.first_transfers);
        // Each transfer runs from its START to its STOP, its parts in order between.
        for (const T& t : of(s, T::Bus::I2c)) {
            ASSERT_GE(t.items.size(), 3u);
            EXPECT_EQ(t.items.front().kind, T::Item::Kind::Start);
            EXPECT_EQ(t.items.back().kind, T::Item::Kind::Stop);
            EXPECT_EQ(t.time, t.items.front().time);
            EXPECT_EQ(t.end, t.items.back().end);
            for (std::size_t i = 1; i < t.items.size(); ++i)
                EXPECT_GE(t.items[i].time, t.items[i - 1].end) << t.bytes();
            for (const T::Item& i : t.items) {
                if (i.kind == T::Item::Kind::Address || i.kind == T::Item::Kind::Data)
                    EXPECT_TRUE(i.time < i.ack_time && i.ack_time < i.end) << t.bytes();
            }
        }
    }
}

// A device on the bus that answers no address: the STARTs that reached the devices' pins.
struct StartCounter : sim::I2cDevice {
    int starts = 0;
    void on_start(bool repeated) override { starts += repeated ? 0 : 1; }
    bool on_address(bool) override { return false; }
    bool on_write(std::uint8_t) override { return false; }
    std::uint8_t on_read() override { return 0xFF; }
    void on_master_ack(bool) override {}
    void on_stop() override {}
    void on_abort() override {}
};

// Copies of the firmware with a line routed wrong: the decoded bus holds what the devices
// saw, as the VCD draws it, and nothing of what the block sent to no pin. An I2C transfer
// for each START the devices saw, an LCD byte for each byte the controller took (with no
// data line, the level its pin sits at: 0xFF on the pull-up).
TEST(BusRecord, HoldsWhatReachesTheDevicesPins) {
    struct Fault {
        const char* name;
        const char* flag;  // the flag the boot raises, "" for none
        bool i2c;          // the EEPROM sees transfers
        bool lcd;          // the LCD takes bytes
        int lcd_byte;      // every byte the LCD takes, -1 for the firmware's own
    };
    const Fault faults[] = {
        {"", "", true, true, -1},
        {"scl-gpio", "scl-not-on-pin", false, true, -1},
        {"sda-gpio", "sda-not-on-pin", false, true, -1},
        {"sck-gpio", "sck0-not-on-pin", true, false, -1},
        {"sck-loc", "sck0-not-on-pin", true, false, -1},
        {"mosi-gpio", "mosi0-not-on-pin", true, true, 0xFF},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(*f.name ? f.name : "good image");
        const emu::Image image =
            *f.name ? emu::load_image(std::string(FAULT_DIR) + "/" + f.name + ".elf") : firmware();
        emu::Session s(image, recording());
        s.power_on();
        s.board().lcd.set_logging(true);
        StartCounter spy;
        s.board().i2c.attach(0x3C, spy);
        s.run_until(60 * sim::kCyclesPerMs);
        emu::finish(s, emu::BootResult::End::TimeLimit);

        if (*f.flag) {
            EXPECT_GT(s.board().flags.count(f.flag), 0u);
        }
        const auto i2c = of(s, T::Bus::I2c);
        EXPECT_EQ(i2c.size(), std::size_t(spy.starts));
        EXPECT_EQ(i2c.empty(), !f.i2c);
        const auto lcd = of(s, T::Bus::Lcd);
        const auto& log = s.board().lcd.log();
        ASSERT_EQ(lcd.size(), log.size());
        EXPECT_EQ(lcd.empty(), !f.lcd);
        for (std::size_t i = 0; i < log.size(); ++i) {
            ASSERT_EQ(lcd[i].time, log[i].time) << i;
            ASSERT_EQ(lcd[i].byte, log[i].value) << i;
            ASSERT_EQ(lcd[i].command, !log[i].data) << i;
            if (f.lcd_byte >= 0) {
                ASSERT_EQ(lcd[i].byte, f.lcd_byte) << i;
            }
        }
    }
}

// Taken while a transfer is open, the snapshot gives the record back as it stood: the
// run on from it decodes what the run straight through did.
TEST(BusRecord, ASnapshotInsideATransferRunsOnToTheSameRecord) {
    emu::Session s(firmware(), recording());
    s.power_on();
    s.run_until(300 * sim::kCyclesPerMs, [&] {
        const auto m = s.bus()->mark();
        return m.decoder.in_i2c && m.decoder.i2c.items.size() >= 2;
    });
    ASSERT_TRUE(s.bus()->mark().decoder.in_i2c);
    const emu::Snapshot snap = s.save();
    const sim::Cycles until = 100 * sim::kCyclesPerMs;
    s.run_until(until);
    const std::vector<T> straight = s.bus()->transactions();
    ASSERT_GT(straight.size(), snap.bus.kept);

    s.restore(snap);
    EXPECT_EQ(s.bus()->transactions().size(), snap.bus.kept);
    s.run_until(until);
    EXPECT_EQ(s.bus()->transactions(), straight);
}

TEST(BusRecord, KeepsAtMostItsLimitAndCountsTheRest) {
    emu::Session whole(firmware(), recording());
    emu::Session capped(firmware(), recording({}, 10));
    for (emu::Session* s : {&whole, &capped}) {
        s->power_on();
        s->run_until(100 * sim::kCyclesPerMs);
    }
    const auto& all = whole.bus()->transactions();
    ASSERT_EQ(capped.bus()->transactions().size(), 10u);
    EXPECT_EQ(std::vector(all.begin(), all.begin() + 10), capped.bus()->transactions());
    EXPECT_EQ(capped.bus()->dropped(), all.size() - 10);
}

}  // namespace

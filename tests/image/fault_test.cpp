// Faults on the I2C bus end in the error handler's blink code, never in a silent hang;
// every fault switch of the table is thrown alike from the command line and from GDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "support.hpp"
#include "vboard/gdb/target.hpp"

namespace {

using image_test::boot;
using image_test::Child;
using image_test::EepromFile;

struct FaultCase {
    const char* name;
    emu::Faults faults;
    int code;
    const char* pattern;
};

emu::Faults make(bool no_eeprom, bool nack_word, bool nack_data, bool sda_low) {
    emu::Faults f;
    f.no_eeprom = no_eeprom;
    f.nack_word_address = nack_word;
    f.nack_data = nack_data;
    f.sda_low = sda_low;
    return f;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BlinkCode : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BlinkCode, EndsInTheCodesPatternForEver) {
    const FaultCase& c = GetParam();
    EepromFile ee;
    ee.store(5);
    const emu::BootResult r = boot(ee.path(), c.faults);
    ASSERT_EQ(r.end, emu::BootResult::End::Blinking) << r.summary() << r.fault;
    const emu::BlinkReport& b = r.blinks;
    ASSERT_TRUE(b.code) << b.describe();
    EXPECT_EQ(*b.code, c.code) << b.describe();
    ASSERT_GE(b.complete, 3);
    for (int i = 0; i < b.complete; ++i) EXPECT_EQ(b.periods[std::size_t(i)], c.pattern);
    // The handler's units: a long flash is 3 on, a short 1, 1 dark after each flash and 3
    // more after the sequence; in time they hold as every unit runs the same busy loop.
    if (std::string(c.pattern).find('L') != std::string::npos) {
        EXPECT_NEAR(b.long_on, 3.0, 0.05);
    }
    EXPECT_NEAR(b.short_on, 1.0, 0.02);
    EXPECT_NEAR(b.gap, 1.0, 0.02);
    EXPECT_NEAR(b.pause, 4.0, 0.05);
    // Nothing was stored and nothing was printed.
    EXPECT_EQ(r.eeprom[0], 5);
    EXPECT_EQ(r.text->joined(), "");
    EXPECT_FALSE(r.idle_time);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlinkCode,
    ::testing::Values(FaultCase{"NoEeprom", make(true, false, false, false), 1, "LS"},
                      FaultCase{"WordAddressNack", make(false, true, false, false), 2, "SSSL"},
                      FaultCase{"DataNack", make(false, false, true, false), 2, "SSSL"},
                      FaultCase{"SdaHeldLow", make(false, false, false, true), 1, "LS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlowWriteCycle, PollingWaitsItOutAndTheCountIsStored) {
    EepromFile ee;
    ee.store(3);
    emu::Faults f;
    f.write_cycle_ms = 40;
    const emu::BootResult r = boot(ee.path(), f);
    EXPECT_EQ(r.end, emu::BootResult::End::Idle);
    EXPECT_EQ(r.eeprom[0], 4);
    EXPECT_EQ(boot(ee.path(), f).eeprom[0], 5);
}

// What each switch does to a boot from a count of 5, as a person sees it. A slow write
// cycle is seen by a power cut inside it: the new count never reaches the device.
struct SwitchCase {
    const char* name;
    std::vector<std::string> cli;  // the flag and what it takes
    std::optional<int> code;       // the blink code; none: the boot ends as asked
    int count;                     // EEPROM byte 0 afterwards
};

const SwitchCase kSwitchCases[] = {
    {"no-eeprom", {"--no-eeprom"}, 1, 5},
    {"nack-word", {"--nack-word"}, 2, 5},
    {"nack-data", {"--nack-data"}, 2, 5},
    {"slow-write", {"--slow-write", "400", "--power-cut", "200000"}, std::nullopt, 5},
    {"sda-low", {"--sda-low"}, 1, 5},
};

const SwitchCase* case_of(std::string_view name) {
    for (const SwitchCase& c : kSwitchCases) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FaultTable, EverySwitchHasACaseHere) {
    for (const emu::FaultSwitch& f : emu::fault_switches()) {
        EXPECT_TRUE(case_of(f.name)) << f.name;
    }
    EXPECT_EQ(std::size(kSwitchCases), emu::fault_switches().size());
}

TEST(FaultTable, EachSwitchIsOneFlagOfRunServeAndSweep) {
    for (const char* command : {"run", "serve", "sweep"}) {
        Child c({command, "--help"});
        ASSERT_EQ(c.wait(), 0) << c.text;
        for (const emu::FaultSwitch& f : emu::fault_switches()) {
            const std::string flag = "  --" + std::string(f.name) + " ";
            EXPECT_EQ(count_of(c.text, flag), 1u) << command << " " << f.name << "\n" << c.text;
            EXPECT_NE(c.text.find(std::string(f.help)), std::string::npos) << f.name;
        }
    }
}

TEST(FaultTable, EachSwitchFromTheCommandLineEndsTheRunAsItShould) {
    for (const emu::FaultSwitch& f : emu::fault_switches()) {
        const SwitchCase* k = case_of(f.name);
        ASSERT_TRUE(k) << f.name;
        SCOPED_TRACE(k->name);
        EepromFile ee;
        ee.store(5);
        std::vector<std::string> args{"run", "--no-lcd", "--eeprom", ee.path()};
        args.insert(args.end(), k->cli.begin(), k->cli.end());
        Child c(args);
        const int status = c.wait(120);
        EXPECT_EQ(status, k->code ? 1 : 0) << c.text;
        if (k->code) {
            EXPECT_NE(c.text.find("summary: blinking at"), std::string::npos) << c.text;
            EXPECT_NE(c.text.find("blink code " + std::to_string(*k->code) + ":"),
                      std::string::npos)
                << c.text;
        } else {
            EXPECT_NE(c.text.find("summary: power cut"), std::string::npos) << c.text;
            EXPECT_EQ(c.text.find("blink code"), std::string::npos) << c.text;
        }
        EXPECT_NE(c.text.find("EEPROM byte 0: " + std::to_string(k->count) + " "),
                  std::string::npos)
            << c.text;
    }
}

// A boot from a count of 5 under GDB, first doing `commands` with `monitor`: its end, the
// blink code and the EEPROM's byte 0 when the run's end comes.
struct Debugged {
    emu::gdb::Stop::Kind stop;
    std::string message;
    std::optional<int> code;
    int count;
    std::vector<std::string> replies;
};

Debugged debug(const std::vector<std::string>& commands) {
    EepromFile ee;
    ee.store(5);
    emu::Image img = image_test::firmware();
    emu::BootOptions o;
    o.eeprom_file = ee.path();
    emu::Session s(img, o);
    emu::gdb::Target t(s, img);
    Debugged d{};
    for (const std::string& c : commands) d.replies.push_back(t.monitor(c));
    const emu::gdb::Stop stop = t.resume(false, {});
    d.stop = stop.kind;
    d.message = stop.message;
    d.code = s.snapshot_result().blinks.code;
    d.count = s.eeprom()[0];
    return d;
}

TEST(FaultTable, EachSwitchThrownFromGdbEndsTheRunAsItShouldAndGoesOffAgain) {
    const Debugged plain = debug({});
    ASSERT_EQ(plain.stop, emu::gdb::Stop::Kind::End);
    ASSERT_FALSE(plain.code);
    ASSERT_EQ(plain.count, 6);
    for (const emu::FaultSwitch& f : emu::fault_switches()) {
        const SwitchCase* k = case_of(f.name);
        ASSERT_TRUE(k) << f.name;
        SCOPED_TRACE(k->name);
        const std::string name(f.name);
        // "on" for the slow write is its default length, long enough that the count is
        // still being written when the core idles.
        const Debugged on = debug({"fault " + name + " on", "fault"});
        EXPECT_EQ(on.replies[0], "fault " + name + " on\n");
        for (const emu::FaultSwitch& g : emu::fault_switches()) {
            const std::string line = std::string(g.name) + (&g == &f ? " on\n" : " off\n");
            EXPECT_EQ(count_of(on.replies[1], std::string(g.name) + " "), 1u) << on.replies[1];
            EXPECT_NE(on.replies[1].find(line), std::string::npos) << on.replies[1];
        }
        EXPECT_EQ(on.stop, emu::gdb::Stop::Kind::End) << on.message;
        EXPECT_EQ(on.code, k->code) << on.message;
        EXPECT_EQ(on.count, k->count);

        const Debugged off = debug({"fault " + name + " on", "fault " + name + " off"});
        EXPECT_EQ(off.replies[1], "fault " + name + " off\n");
        EXPECT_EQ(off.code, plain.code) << off.message;
        EXPECT_EQ(off.count, plain.count);
    }
}

}  // namespace

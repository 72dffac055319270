// Scenario files as a user and a CI job run them: `vboard run --scenario FILE` plays the
// faults and the power at their instants, checks the expectations (status 1 and one line
// each when unmet), and refuses a file it cannot take with one line naming file, line and
// key (status 2). Every scenario the README shows is run here with its expectations met.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child.hpp"
#include "support.hpp"
#include "vboard/session/scenario.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::Output;

// A scratch folder of files, removed at the end of the test.
class Folder {
public:
    // Builds a scratch root named after the running test and the process, so tests run side by
    // side in separate processes do not share files. It needs a running test: outside one,
    // GoogleTest has no current test info to take the name from.
    Folder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("vboard-scenario-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        // A folder left by a killed process whose number came round again would bring stale files
        // into this test, so it goes first.
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub");
    }
    ~Folder() {
        // The error_code form keeps a failed removal from throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would hold the same root, and the first of the two to be destroyed would remove the
    // files under the other.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // An empty name gives the root itself with a trailing separator, which is how the first test
    // gets the folder to change into.
    std::string path(const std::string& name) const { return (root_ / name).string(); }
    // Replaces what the file held, so one name can serve case after case. The folder in the name
    // must exist already; the constructor makes sub/ for that.
    void write(const std::string& name, const std::string& text) const {
        // Binary mode writes the bytes as given, EEPROM contents included. The stream is a
        // temporary, closed at the end of this statement, so a command started next reads the
        // complete file.
        std::ofstream(path(name), std::ios::binary) << text;
    }

private:
    fs::path root_;
};

// An EEPROM image with the boot count in byte 0 and 0xFF in the rest: eeprom_bytes(7) is 07
// followed by 255 bytes of FF, and a boot from it shows 8. With size 0 the result is empty and the
// count is dropped.
std::string eeprom_bytes(std::uint8_t first, std::size_t size = 256) {
    std::string b(size, '\xFF');
    if (size > 0) b[0] = char(first);
    return b;
}

// Runs the command line once per case and checks exit status and output text. The scenario sits in
// sub/ while the command runs one folder up, so a relative file name in it is found only if it is
// resolved against the scenario's own folder.
TEST(Scenario, EachInvocationEndsWithItsLineAndStatus) {
    const Folder dir;
    const std::string fw = std::string("image = \"") + FIRMWARE_ELF + "\"\n";
    // Files relative to the scenario: sub/ holds the scenario, its image and its EEPROM.
    fs::copy_file(FIRMWARE_ELF, dir.path("sub/fw.elf"));
    dir.write("sub/count7.bin", eeprom_bytes(7));
    // Three bytes serve two refusals: as an image they are no ELF file, and as an EEPROM they fall
    // short of 256.
    dir.write("sub/short.bin", "abc");
    struct Case {
        const char* name;
        std::string toml;  // written to sub/s.toml
        std::string args;  // after `run --no-lcd`
        // With expectations given, 0 means they were met, even if the boot ended in a blink code:
        // no-eeprom with blink = 1 exits 0. Without expectations the run's own status stands, so
        // nack-data alone exits 1. A refused file or option gives 2.
        int status;
        // Searched for as substrings, so the start of a message is enough where the rest is left
        // open, as after "not TOML: ".
        std::vector<std::string> lines;  // each a line of the output
        // Text that must not appear. Left empty, as in most cases, it is not checked.
        std::string absent = {};
    };
    const std::string scen = "--scenario " + dir.path("sub/s.toml");
    // The expected counts follow from the boots that reach their write, each adding one to byte 0:
    // from 4, two power cycles make three boots and end at 7, and a cut at 40 ms followed by power
    // on makes two and ends at 6. Event times count from the latest power-up, so two cycles both
    // at 100 ms are in order, while 10 ms and then 5 ms within one power-up is refused.
    const Case cases[] = {
        {"image and EEPROM file found beside the scenario, run from elsewhere",
         "image = \"fw.elf\"\neeprom = \"count7.bin\"\n[expect]\nlcd = \"Reboot Count: 8\"\n"
         "eeprom = 8\nblink = 0\nstatus = 0\n",
         scen,
         0,
         {"expectations met: lcd, eeprom, blink, status", "EEPROM byte 0: 8"}},
        {"the EEPROM file is only read",
         "eeprom = \"count7.bin\"\n[expect]\neeprom = 8\n",
         scen,
         0,
         {"expectations met: eeprom"}},
        {"unmet expectations: status 1, one line each",
         "eeprom = [4]\n[expect]\nlcd = \"Reboot Count: 9\\nx\"\neeprom = 3\nblink = 2\n"
         "status = 1\n",
         scen,
         1,
         {"expect lcd \"Reboot Count: 9\\nx\": the LCD shows \"Reboot Count: 5\"",
          "expect eeprom 3: byte 0 is 5", "expect blink 2: the LED blinks no code",
          "expect status 1: the run's status is 0 (idle)"},
         "expectations met"},
        {"no EEPROM from the start: code 1",
         "eeprom = [4]\nfaults = [\"no-eeprom\"]\n[expect]\nblink = 1\neeprom = 4\nlcd = \"\"\n",
         scen,
         0,
         {"expectations met: lcd, eeprom, blink", "blink code 1: long, short"}},
        // The same switch at two instants: before the first transfer (5.46 ms) it is code 1;
        // after the count was written (33.47 ms) the boot ends as a clean one.
        {"no EEPROM switched on before the first transfer",
         "eeprom = [4]\n[[event]]\nat_ms = 2\nfault = \"no-eeprom\"\n[expect]\nblink = 1\n",
         scen,
         0,
         {"expectations met: blink"}},
        {"no EEPROM switched on after the write",
         "eeprom = [4]\n[[event]]\nat_ms = 40\nfault = \"no-eeprom\"\n[expect]\nblink = 0\n"
         "lcd = \"Reboot Count: 5\"\neeprom = 5\n",
         scen,
         0,
         {"expectations met: lcd, eeprom, blink"}},
        {"a fault on from power-up switched off before the first transfer",
         "faults = [\"no-eeprom\"]\neeprom = [4]\n[[event]]\nat_ms = 1\nfault = \"no-eeprom\"\n"
         "on = false\n[expect]\neeprom = 5\n",
         scen,
         0,
         {"expectations met: eeprom"}},
        {"a slow write cycle of a given length",
         "eeprom = [4]\n[[event]]\nfault = \"slow-write\"\nms = 100\n[expect]\neeprom = 5\n",
         scen,
         0,
         {"expectations met: eeprom"}},
        {"power cut after the write, then on: two counts",
         "eeprom = [4]\n[[event]]\nat_ms = 40\npower = \"cut\"\n[[event]]\npower = \"on\"\n"
         "[expect]\nlcd = \"Reboot Count: 6\"\neeprom = 6\n",
         scen,
         0,
         {"expectations met: lcd, eeprom"}},
        {"power cycles: each boot counts one",
         "eeprom = [4]\n[[event]]\nat_ms = 100\npower = \"cycle\"\n[[event]]\nat_ms = 100\n"
         "power = \"cycle\"\n[expect]\neeprom = 7\n",
         scen,
         0,
         {"expectations met: eeprom"}},
        {"ending off: the LCD shows nothing",
         "eeprom = [4]\n[[event]]\nat_ms = 50\npower = \"off\"\n[expect]\nlcd = \"\"\n"
         "eeprom = 5\nstatus = 0\n",
         scen,
         0,
         {"expectations met: lcd, eeprom, status", "summary: power cut at 50.000 ms"}},
        {"run_ms: the last power-up runs that long, as --ms",
         "faults = [\"nack-data\"]\nrun_ms = 200\n[expect]\nblink = 2\nstatus = 0\n",
         scen,
         0,
         {"expectations met: blink, status", "summary: time limit at 200.000 ms"}},
        {"no expectations: run's own status",
         "faults = [\"nack-data\"]\n",
         scen,
         1,
         {"blink code 2: short, short, short, long"},
         "expectations"},
        {"the image named by an absolute path",
         fw + "[expect]\neeprom = 0\n",
         scen,
         0,
         {"expectations met: eeprom"}},
        // Bad files: one line, status 2.
        {"not TOML",
         "eeprom = [4\n",
         scen,
         2,
         {"vboard: " + dir.path("sub/s.toml") + ":1: not TOML: "}},
        {"an unknown key",
         "eeprom = [4]\ncolour = 1\n",
         scen,
         2,
         {"vboard: " + dir.path("sub/s.toml") +
          ":2: colour: unknown key (the keys here are image, eeprom, faults, speed, run_ms, "
          "event, expect)"}},
        {"an unknown key of an event",
         "[[event]]\nat_ms = 1\nfault = \"no-eeprom\"\nwhen = 2\n",
         scen,
         2,
         {":4: event.when: unknown key (the keys here are at_ms, fault, on, ms, power)"}},
        {"an unknown expectation",
         "[expect]\nled = 1\n",
         scen,
         2,
         {":2: expect.led: unknown key (the keys here are lcd, eeprom, blink, status)"}},
        {"an unknown fault",
         "faults = [\"no-eeprom\", \"nack\"]\n",
         scen,
         2,
         {":1: faults: unknown fault 'nack' (the faults are no-eeprom, nack-word, nack-data, "
          "slow-write, sda-low)"}},
        {"an unknown fault of an event",
         "\n[[event]]\nfault = \"sda-high\"\n",
         scen,
         2,
         {":3: event.fault: unknown fault 'sda-high' (the faults are no-eeprom"}},
        {"a wrong type",
         "run_ms = \"ten\"\n",
         scen,
         2,
         {":1: run_ms: takes a number from 0 to 1000000000, not a string"}},
        {"a byte out of range",
         "eeprom = [4, 256]\n",
         scen,
         2,
         {":1: eeprom: takes a whole number from 0 to 255, not 256"}},
        {"a missing image",
         "\nimage = \"nope.elf\"\n",
         scen,
         2,
         {":2: image: no such file " + dir.path("sub/nope.elf")}},
        {"an image that is no image",
         "image = \"short.bin\"\n",
         scen,
         2,
         {"vboard: " + dir.path("sub/s.toml") + ":1: image: "}},
        {"an EEPROM file of the wrong size",
         "eeprom = \"short.bin\"\n",
         scen,
         2,
         {":1: eeprom: " + dir.path("sub/short.bin") + " holds 3 bytes, not 256"}},
        {"events out of order",
         "[[event]]\nat_ms = 10\nfault = \"no-eeprom\"\n[[event]]\nat_ms = 5\nfault = "
         "\"no-eeprom\"\non = false\n",
         scen,
         2,
         {":5: event.at_ms: 5 ms is before the event above it (10 ms into this power-up)"}},
        {"a time while the board is off",
         "[[event]]\nat_ms = 10\npower = \"cut\"\n[[event]]\nat_ms = 20\npower = \"on\"\n",
         scen,
         2,
         {":5: event.at_ms: the board is off here (from line 3)"}},
        {"an unknown power word",
         "[[event]]\npower = \"reset\"\n",
         scen,
         2,
         {":2: event.power: takes on, off, cut or cycle, not 'reset'"}},
        {"an event of neither kind",
         "[[event]]\nat_ms = 3\n",
         scen,
         2,
         {":1: event: names a fault or the power, one of the two"}},
        {"a scenario that is not there",
         "",
         "--scenario " + dir.path("sub/none.toml"),
         2,
         {"vboard: " + dir.path("sub/none.toml") + ": cannot read the scenario: No such file"}},
        {"an option the scenario sets",
         "",
         scen + " --no-eeprom",
         2,
         {"vboard: --scenario sets the image, the EEPROM, the faults and the run's length "
          "itself: leave out --no-eeprom"}},
        {"an image beside the scenario", "", scen + " " FIRMWARE_ELF, 2, {"leave out image"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, also where the arguments point elsewhere: the case of the
        // absent scenario names sub/none.toml, which is never created.
        dir.write("sub/s.toml", c.toml);
        // Because of the change of folder, VBOARD has to work from there too. Standard error is
        // merged in, so messages and the run's output are searched as one text.
        const Output o = image_test::shell("cd " + dir.path("") + " && " + VBOARD +
                                           " run --no-lcd " + c.args + " 2>&1");
        EXPECT_EQ(o.status, c.status) << o.text;
        for (const std::string& line : c.lines) {
            EXPECT_NE(o.text.find(line), std::string::npos) << line << "\n" << o.text;
        }
        if (c.status == 2) {
            // Exactly one newline means the refusal is a single line and nothing of a run was
            // printed around it.
            EXPECT_EQ(std::count(o.text.begin(), o.text.end(), '\n'), 1) << o.text;
        }
        if (!c.absent.empty()) EXPECT_EQ(o.text.find(c.absent), std::string::npos) << o.text;
    }
    // Only read: the scenario's EEPROM file holds what it held.
    std::ifstream in(dir.path("sub/count7.bin"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators take every byte, whitespace included.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two cases booted from this file and each ended at 8, so a write back to it would show here
    // as an 8 in byte 0.
    EXPECT_EQ(kept, eeprom_bytes(7));
}

// A scenario that would run for days ends at a signal, as run does: 128 + its number, and
// no verdict on expectations it never reached.
TEST(Scenario, ASignalEndsItsRunAtOnce) {
    const Folder dir;
    // 1000000000 ms is the largest run_ms accepted, about eleven and a half days of board time.
    // The expectation is one a boot from a blank EEPROM would meet, so a verdict, if one were
    // given, would be printed either way.
    dir.write("long.toml", "run_ms = 1000000000\n[expect]\neeprom = 0\n");
    image_test::Child child({"run", "--no-lcd", "--scenario", dir.path("long.toml")});
    // The handler has to be in place before the signal goes out: by default SIGINT ends a process
    // at once, and no summary would be printed.
    ASSERT_TRUE(child.catches(SIGINT));
    child.signal(SIGINT);
    // SIGINT is 2, hence 128 + 2 = 130.
    EXPECT_EQ(child.wait(20), 130) << child.text;
    EXPECT_NE(child.text.find("summary: interrupted"), std::string::npos) << child.text;
    // This one word covers both verdicts, "expectations met: " and the "expect eeprom 0" line of
    // an unmet one.
    EXPECT_EQ(child.text.find("expect"), std::string::npos) << child.text;
}

// A sweep takes a scenario's image, EEPROM and faults as the base of every point.
TEST(Scenario, ASweepTakesItsBaseSetUpFromOne) {
    const Folder dir;
    struct Case {
        const char* name;
        std::string toml;
        std::string args;
        int status;
        std::string line;
    };
    // The first case cuts the power at 30000, 31000 and so on to 36000 us. The count is written by
    // 33.47 ms, so the last three points, 34000 to 36000, already hold 5, one more than the base
    // of 4. The other three cases are refused with status 2.
    const Case cases[] = {
        {"the EEPROM's count", "eeprom = [4]\n", "--power-cut 30000:36000:1000", 0,
         "cut at 34000 to 36000 us (3)                 power cut   5         new"},
        {"the faults", "faults = [\"no-eeprom\"]\n", "--nack", 2,
         "sweep: nothing to sweep: a clean boot has no acknowledge to refuse (no device answers "
         "with --no-eeprom)"},
        {"not its events", "\n[[event]]\nat_ms = 3\npower = \"cut\"\n", "--nack", 2,
         dir.path("s.toml") + ":3: event: a sweep takes a scenario's image, EEPROM and faults"},
        {"not beside the options it sets", "", "--nack --eeprom ''", 2,
         "--scenario sets the image, the EEPROM and the faults itself: leave out --eeprom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("s.toml", c.toml);
        const Output o = image_test::shell(std::string(VBOARD) + " sweep --jobs 2 --scenario " +
                                           dir.path("s.toml") + " " + c.args + " 2>&1");
        EXPECT_EQ(o.status, c.status) << o.text;
        EXPECT_NE(o.text.find(c.line), std::string::npos) << o.text;
    }
}

// The README's scenarios, one for each blink code and more: each met.
TEST(Scenario, TheReadmeScenariosMeetTheirExpectations) {
    std::vector<fs::path> files;
    // Each entry of the folder is read as a scenario, so a file of another kind placed there fails
    // the test.
    for (const auto& e : fs::directory_iterator(SCENARIO_DIR)) files.push_back(e.path());
    // Directory iteration has no set order; sorting makes the runs and their failure messages come
    // in the same order each time.
    std::sort(files.begin(), files.end());
    std::set<int> codes;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        const emu::Scenario sc = emu::read_scenario(f.string());
        // A scenario without expectations could exit 0 having checked nothing, so each one must
        // carry at least one.
        ASSERT_TRUE(sc.expect.any());
        // A file that says nothing about blinking adds no code; blink = 0 is a statement of its
        // own, that no code is blinked.
        if (sc.expect.blink) codes.insert(*sc.expect.blink);
        const Output o = image_test::shell(std::string(VBOARD) + " run --no-lcd --scenario " +
                                           f.string() + " 2>&1");
        EXPECT_EQ(o.status, 0) << o.text;
        EXPECT_NE(o.text.find("expectations met: "), std::string::npos) << o.text;
    }
    // Every code the firmware blinks, and a boot that blinks none.
    EXPECT_EQ(codes, (std::set<int>{0, 1, 2}));
}

// What the page saves is what `run --scenario` replays: a session driven by hand, written
// by the log, read back and played to the same end, and read by Python's TOML reader.
TEST(Scenario, ALoggedSessionPlaysBackToTheSameEnd) {
    emu::BootOptions opt;
    opt.eeprom = nullptr;
    emu::Session s(image_test::firmware(), opt);
    std::array<std::uint8_t, 256> ee{};
    ee.fill(0xFF);
    ee[0] = 41;
    ee[1] = 0x22;  // '"' in the bytes: nothing to escape there, only in text
    s.set_eeprom(ee);
    emu::ScenarioLog log;
    s.power_on();
    // The log is told of the power-up before the board runs on. What it saves later starts from
    // the EEPROM as it is here, with 41 in byte 0, although the session ends at 42.
    log.powered_on(s);
    // Takes milliseconds since the latest power-up, not since the start of the test: 7.3 can
    // follow 20 because the power was cut and came on in between.
    const auto at = [&](double ms) { s.run_until(sim::Cycles(ms * double(sim::kCyclesPerMs))); };
    // An event names a fault or the power, and the other string stays empty. It is recorded before
    // it is applied, while the session still stands as it did at that instant.
    const auto event = [&](const std::string& fault, bool on, const std::string& power) {
        emu::ScenarioEvent e;
        e.fault = fault;
        e.on = on;
        e.power = power;
        log.record(s, e);
        emu::apply(s, e);
    };
    at(20);
    event("", true, "cut");        // before the write: 41 stays
    event("nack-data", true, "");  // while off: for the next boot
    event("", true, "on");
    at(7.3);
    event("nack-data", false, "");  // before the data byte: the boot counts 42
    at(150);
    event("", true, "cycle");
    at(3.25);
    event("no-eeprom", true, "");  // before the first transfer: code 1, 42 kept
    // Long enough for code 1 to be blinked out and recognised, so that the saved expectations can
    // include it.
    at(4500);
    const std::string toml = log.toml(s, 0.1);
    SCOPED_TRACE(toml);
    // The closing bracket is part of the match: the 254 bytes of 0xFF that follow are left out of
    // the text.
    EXPECT_NE(toml.find("eeprom = [0x29, 0x22]"), std::string::npos);  // as at the start
    const emu::Scenario sc = emu::parse_scenario(toml, "saved.toml");
    // One for each call of event above. The first power-on is not among them, since a scenario
    // begins with it.
    ASSERT_EQ(sc.events.size(), 6u);
    EXPECT_EQ(sc.speed, 0.1);
    const emu::ScenarioEnd end = emu::play(image_test::firmware(), sc, emu::BootOptions{});
    // The expectations were written from the live session, so an empty list means the replay ended
    // with the same LCD text, count and blink code wherever they are stated.
    EXPECT_TRUE(emu::unmet(sc.expect, end, 0).empty());
    EXPECT_EQ(sc.expect.blink, 1);
    EXPECT_EQ(sc.expect.eeprom, 42u);
    // Compares the whole EEPROM, where the expectation covers byte 0 alone.
    EXPECT_EQ(end.result.eeprom, s.eeprom());
    // Python's own TOML reader takes the file as written.
    const Folder dir;
    dir.write("saved.toml", toml);
    // Needs a python3 whose standard library has tomllib. The script prints the number of events,
    // the expected blink code and the speed, and these must come out as 6, 1 and 0.1.
    const Output py = image_test::shell(
        "python3 -c 'import sys, tomllib; d = tomllib.load(open(sys.argv[1], \"rb\")); "
        "print(len(d[\"event\"]), d[\"expect\"][\"blink\"], d[\"speed\"])' " +
        dir.path("saved.toml") + " 2>&1");
    EXPECT_EQ(py.status, 0) << py.text;
    EXPECT_EQ(py.text, "6 1 0.1\n");
}

// Saved after an EEPROM edit, before a power-on began the log again: the board as it
// stands, to be powered on, nothing to expect. A log that fills begins again likewise.
TEST(Scenario, ALogNotBegunSavesTheBoardAsItStands) {
    emu::Session s(image_test::firmware(), emu::BootOptions{});
    emu::ScenarioLog log;
    s.power_on();
    log.powered_on(s);
    emu::ScenarioEvent e;
    e.fault = "sda-low";
    // These events go to the log and are not applied to the session. Exactly kMaxEvents of them
    // fit; the one after that ends the log.
    for (std::size_t i = 0; i < emu::ScenarioLog::kMaxEvents; ++i) log.record(s, e);
    EXPECT_TRUE(log.begun());
    log.record(s, e);
    EXPECT_FALSE(log.begun()) << "full: it begins again at the next power-on";
    // Powering the session on does not reach the log by itself; the call to powered_on is what
    // begins it again.
    s.power_on();
    log.powered_on(s);
    EXPECT_TRUE(log.begun());

    s.power_off();
    std::array<std::uint8_t, 256> ee{};
    ee.fill(0xFF);
    ee[0] = 7;
    s.set_eeprom(ee);
    s.set_fault("nack-word", true);
    // The log was begun again above, so it has to be dropped here for the text to describe the
    // edited board instead of that power-up.
    log.restart();
    const std::string toml = log.toml(s, 1);
    SCOPED_TRACE(toml);
    const emu::Scenario sc = emu::parse_scenario(toml, "saved");
    // All 256 bytes compare equal, so bytes the text leaves out are read back as 0xFF.
    EXPECT_EQ(sc.eeprom, ee);
    EXPECT_TRUE(sc.faults.nack_word_address);
    EXPECT_TRUE(sc.events.empty());
    // Nothing has run since the edit, so there is no run length to repeat and no end state to
    // expect.
    EXPECT_FALSE(sc.run_ms);
    EXPECT_FALSE(sc.expect.any());
}

TEST(Scenario, LcdTextIsQuotedAsTomlReadsItBack) {
    // Holds the characters a quoted TOML string cannot carry as they are, the quote, the backslash
    // and the newline, and a tab. The test checks the round trip, not which escapes are chosen.
    const std::string text = "a \"b\"\\c\nd\te";
    const std::string toml = "[expect]\nlcd = " + emu::toml_string(text) + "\n";
    EXPECT_EQ(emu::parse_scenario(toml, "x").expect.lcd, text);
}

TEST(Scenario, AnUploadNamesNoFile) {
    try {
        emu::parse_scenario("\nimage = \"fw.elf\"\n", "upload");
        FAIL() << "taken";
    } catch (const emu::ScenarioError& e) {
        // rfind from position 0 can match only at the very start, so this checks a prefix and
        // leaves the rest of the message free.
        EXPECT_EQ(
            std::string(e.what()).rfind("upload:2: image: an uploaded scenario names no file", 0),
            0u)
            << e.what();
    }
}

}  // namespace

// Copies of the real firmware with one-line faults in their pin and clock set-up, judged as a user
// judges a board: by what `vboard run` prints. A fault the chip shows (no count, a blank
// LCD) must show here too, with a flag naming the pin; one the chip cannot see must not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

struct RunOutput {
    int status = -1;
    std::string out;
};

RunOutput vboard_run(const std::string& elf, const std::string& eeprom,
                     const std::string& args = "") {
    const std::string cmd =
        std::string(VBOARD) + " run --no-lcd --eeprom " + eeprom + " " + elf + " " + args + " 2>&1";
    const image_test::Output o = image_test::shell(cmd);
    return {o.status, o.text};
}

std::string fault_elf(const std::string& name) {
    return std::string(FAULT_DIR) + "/" + name + ".elf";
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

constexpr const char* kCounted = "|Reboot Count: 0 |";
constexpr const char* kBlank =
    "  |                |\n  |                |\n  |                |\n  |                |\n";

TEST(PinFaults, EachFaultShowsAsTheChipShowsItAndNamesThePin) {
    struct Case {
        const char* fault;
        std::vector<std::string> shown;  // every one of these lines appears
        const char* eeprom_byte;         // what the EEPROM holds after the boot
    };
    const Case cases[] = {
        {"scl-gpio",
         {"blink code 1:", "flag scl-not-on-pin",
          "SCL: PIO0_4 has function 0 (GPIO) while the I2C block drives the bus"},
         "EEPROM byte 0: 255"},
        {"sda-gpio",
         {"blink code 1:", "flag sda-not-on-pin",
          "SDA: PIO0_5 has function 0 (GPIO) while the I2C block drives the bus"},
         "EEPROM byte 0: 255"},
        {"sck-gpio",
         {kBlank, "flag sck0-not-on-pin",
          "SCK0: PIO0_10 has function 1 (GPIO) while the SSP0 block sends a frame"},
         "EEPROM byte 0: 0"},
        {"sck-loc",
         {kBlank, "flag sck0-not-on-pin",
          "SCK0: PIO0_10 has function 2 (SCK0) but IOCON_SCK_LOC 1 puts SCK0 on PIO2_11"},
         "EEPROM byte 0: 0"},
        {"mosi-gpio",
         {kBlank, "flag mosi0-not-on-pin",
          "MOSI0: PIO0_9 has function 0 (GPIO) while the SSP0 block sends a frame"},
         "EEPROM byte 0: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        image_test::EepromFile ee;
        const RunOutput r = vboard_run(fault_elf(c.fault), ee.path());
        for (const std::string& line : c.shown)
            EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.eeprom_byte)) << r.out;
        EXPECT_FALSE(has(r.out, kCounted)) << r.out;
        EXPECT_FALSE(has(r.out, "flags: none")) << r.out;
    }
}

// Clock faults: what the chip does the board does (a stopped core stops, a clock that has
// not switched runs on at 12 MHz), and a setting the chip does not promise is flagged.
// One test a fault: the ones that end in a blink code run for seconds each.
struct OutcomeCase {
    const char* fault;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    const char* args = "";
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.fault; }

const OutcomeCase kOutcomeCases[] = {
    // The PLL never locks: the firmware stays on the IRC and boots slowly.
    {"pll-m8",
     {"flag pll-setting-out-of-range", "M 8, P 2 on 12 MHz gives 96 MHz with the CCO at 384 MHz",
      kCounted},
     {"idle at 77.441 ms"}},
    {"no-lock-wait",
     {"core fault: the system clock stopped", "flag main-clock-stopped"},
     {kCounted}},
    // No update-enable edge: the main clock stays on the IRC, as on the chip. Nothing flags
    // it; the boot takes six times as long.
    {"no-main-uen", {kCounted, "flags: none"}, {"idle at 77.441 ms"}},
    {"ahb-div-0", {"core fault: the system clock stopped"}, {kCounted}},
    // Statics left as SRAM powered up: cpu_init and the others think they have run, so no
    // clock is set up and the board never comes up.
    {"bss-unzeroed",
     {"time limit at 500.000 ms", "flag unclocked-access", "0 SysTicks"},
     {kCounted},
     "--limit 500"},
    {"i2c-in-reset", {"blink code 1:", "flag i2c-write-in-reset"}, {kCounted}},
    // Each of its millions of polls is flagged: 200 ms show it without the blink code.
    {"i2c-unclocked",
     {"flag unclocked-access", "i2c write at 0x40000018"},
     {kCounted, "EEPROM byte 0: 0"},
     "--ms 200"},
};

class ClockAndStartUpFaults : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ClockAndStartUpFaults, ShowAsTheChipShowsThem) {
    const OutcomeCase& c = GetParam();
    image_test::EepromFile ee;
    const RunOutput r = vboard_run(fault_elf(c.fault), ee.path(), c.args);
    for (const std::string& line : c.shown) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    for (const std::string& line : c.absent)
        EXPECT_FALSE(has(r.out, line)) << line << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Image, ClockAndStartUpFaults, ::testing::ValuesIn(kOutcomeCases),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             std::string name = info.param.fault;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// A stack that reaches static data corrupts it on the chip; the board says so, with the
// room it had.
TEST(StackFaults, AStackIntoBssIsFlagged) {
    image_test::EepromFile ee;
    const RunOutput r = vboard_run(fault_elf("stack-into-bss"), ee.path());
    EXPECT_TRUE(has(r.out, "flag stack-into-bss x1: the stack used all ")) << r.out;
    EXPECT_TRUE(has(r.out, " bytes above _ebss (0x")) << r.out;
    EXPECT_TRUE(has(r.out, "flags: stack-into-bss x1")) << r.out;
}

// What the chip cannot see shows nothing: MISO0 has no device on this board, and the good
// image counts as before.
TEST(PinFaults, ControlsShowNoFlag) {
    for (const std::string& elf : {fault_elf("miso-gpio"), std::string(FIRMWARE_ELF)}) {
        SCOPED_TRACE(elf);
        image_test::EepromFile ee;
        const RunOutput r = vboard_run(elf, ee.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, kCounted)) << r.out;
        EXPECT_TRUE(has(r.out, "EEPROM byte 0: 0")) << r.out;
        EXPECT_TRUE(has(r.out, "flags: none")) << r.out;
        EXPECT_FALSE(has(r.out, "flag ")) << r.out;
    }
}

}  // namespace

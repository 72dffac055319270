// Copies of the real firmware with one-line faults in their pin and clock set-up, judged as a user
// judges a board: by what `vboard run` prints. A fault the chip shows (no count, a blank
// LCD) must show here too, with a flag naming the pin; one the chip cannot see must not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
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
    const char* name = nullptr;  // the test's, when not the fault's
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.fault << " " << c.args; }

const OutcomeCase kOutcomeCases[] = {
    // The PLL never locks: the firmware stays on the IRC and boots slowly.
    {"pll-m8",
     {"flag pll-setting-out-of-range", "M 8, P 2 on 12 MHz gives 96 MHz with the CCO at 384 MHz",
      kCounted},
     {"idle at 77.441 ms"}},
    // Switched before the lock: the chip promises no clock, and the core stops.
    {"no-lock-wait",
     {"core fault: the system clock stopped: the core cannot run on: MAINCLKSEL 3 (the system "
      "PLL's output) while the PLL has not locked (SYSPLLSTAT 0)",
      "flag main-clock-stopped x1: MAINCLKSEL 3 (the system PLL's output) while the PLL has not "
      "locked"},
     {kCounted}},
    // No update-enable edge: the main clock stays on the IRC, as on the chip. Nothing flags
    // it; the boot takes six times as long.
    {"no-main-uen", {kCounted, "flags: none"}, {"idle at 77.441 ms"}},
    {"ahb-div-0",
     {"core fault: the system clock stopped: the core cannot run on: SYSAHBCLKDIV 0 stops the "
      "system clock"},
     {kCounted}},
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
    // Reads of what was never written, as valgrind shows them: the first load of each
    // byte, with the PC, the address and its symbol.
    {"bss-unzeroed",
     {"flag uninit-read x", "PC 0x", "(cpu_init()+", ") loads 1 byte at 0x1000000",
      ", not written since power-up"},
     {kCounted},
     "--limit 500 --check-uninit",
     "bss_unzeroed_checked"},
    // Without the check the output hook is whatever SRAM held: the core runs off into it.
    {"static-before-write", {"core fault: instruction fetch from "}, {kCounted}, "--limit 500"},
    {"static-before-write",
     {"flag uninit-read x1: PC 0x", "(putchar(unsigned char)+",
      ") loads 4 bytes at 0x10000000 (putchar_func), not written "
      "since power-up"},
     {kCounted},
     "--limit 500 --check-uninit",
     "static_before_write_checked"},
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
                             std::string name =
                                 info.param.name ? info.param.name : info.param.fault;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// A stack that reaches static data corrupts it on the chip, and one below SRAM faults: the
// board says so as it happens, with the store's address, its depth and the PC.
TEST(StackFaults, AStackIntoBssOrBelowSramIsFlaggedWithItsPc) {
    struct Case {
        const char* fault;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"stack-into-bss",
         {"flag stack-into-bss x", "an exception entry stores at 0x1000", " bytes deep and ",
          " bytes below _ebss (0x", "): PC 0x", "flags: stack-into-bss x"}},
        // The push that starts cpu_init is the first store under _ebss.
        {"stack-push-into-bss",
         {"flag stack-into-bss x", "the stack stores at 0x1000", " bytes below _ebss (0x",
          "): PC 0x", " (cpu_init())\n"}},
        // A store after SUB SP: Unicorn names the block, not the instruction.
        {"stack-below-sram",
         {"core fault: the stack stores at 0x0FFF", " bytes deep, below SRAM: in the code from 0x",
          "(main)", "flags: stack-below-sram x1"}},
        // Each level's push goes deeper: first under _ebss, then under SRAM.
        {"lcd-recursion",
         {"flag stack-into-bss x", "the stack stores at 0x1000", " bytes below _ebss (0x",
          "core fault: the stack stores at 0x0FFF", " bytes deep, below SRAM: PC 0x",
          "(_lcd_putc(unsigned char)+", "flags: stack-below-sram x1, stack-into-bss x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        image_test::EepromFile ee;
        const RunOutput r = vboard_run(fault_elf(c.fault), ee.path(), "--limit 200");
        for (const std::string& line : c.shown)
            EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    }
}

// What the chip cannot see shows nothing: MISO0 has no device on this board, the good
// image counts as before and reads nothing it did not write.
TEST(PinFaults, ControlsShowNoFlag) {
    // .data left uncopied: its one static is written before anything reads it.
    const std::pair<std::string, const char*> cases[] = {
        {fault_elf("miso-gpio"), ""},
        {FIRMWARE_ELF, ""},
        {FIRMWARE_ELF, "--check-uninit"},
        {fault_elf("data-uncopied"), "--check-uninit"},
    };
    for (const auto& [elf, args] : cases) {
        SCOPED_TRACE(elf + " " + args);
        image_test::EepromFile ee;
        const RunOutput r = vboard_run(elf, ee.path(), args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, kCounted)) << r.out;
        EXPECT_TRUE(has(r.out, "EEPROM byte 0: 0")) << r.out;
        EXPECT_TRUE(has(r.out, "flags: none")) << r.out;
        EXPECT_FALSE(has(r.out, "flag ")) << r.out;
    }
}

}  // namespace

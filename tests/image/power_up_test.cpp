// SRAM and the LCD's display RAM power up arbitrary. The firmware clears the one before the
// display goes on and writes the other before it reads it, so whatever the seed, a boot
// shows what it showed on zeros, byte for byte: count, picture, stack depth, trace hash.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child.hpp"
#include "sim/board.hpp"
#include "support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/session.hpp"

namespace {

std::string run(const std::string& args, int* status) {
    image_test::EepromFile ee;
    const std::string cmd =
        std::string(VBOARD) + " run " FIRMWARE_ELF " --eeprom " + ee.path() + " " + args + " 2>&1";
    const image_test::Output o = image_test::shell(cmd);
    std::string out = o.text;
    *status = o.status;
    // The EEPROM's file name differs run to run.
    const std::size_t at = out.find(" (kept in ");
    if (at != std::string::npos) out.erase(at, out.find('\n', at) - at);
    return out;
}

TEST(PowerUp, TheGoodImageShowsTheSameWhateverTheSeed) {
    int status = -1;
    const std::string zero = run("--power-up zero", &status);
    ASSERT_EQ(status, 0) << zero;
    ASSERT_NE(zero.find("|Reboot Count: 0 |"), std::string::npos) << zero;
    for (const char* args : {"", "--power-up seeded", "--power-up-seed 0", "--power-up-seed 99"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args, &status), zero);
        EXPECT_EQ(status, 0);
    }
}

// The session fills display RAM and SRAM at each power-up: from the boot's number by
// default, so the first and second boots differ and a second session's first boot repeats
// the first.
TEST(PowerUp, DisplayRamAndSramAreSeededAtEachPowerUp) {
    // A page of display RAM and the first and last bytes of SRAM, side by side.
    auto ram = [](emu::Session& s) {
        std::vector<std::uint8_t> out;
        for (int c = 0; c < sim::St7565::kColumns; ++c) out.push_back(s.board().lcd.ram(0, c));
        for (std::uint32_t a : {emu::kSramBase, emu::kSramBase + emu::kSramSize - 64}) {
            const std::vector<std::uint8_t> sram = s.machine().read(a, 64);
            out.insert(out.end(), sram.begin(), sram.end());
        }
        return out;
    };
    const std::vector<std::uint8_t> zeros(sim::St7565::kColumns + 128, 0);
    emu::Session a(image_test::firmware(), {});
    a.power_on();
    const auto first = ram(a);
    a.power_on();
    EXPECT_NE(ram(a), first);
    EXPECT_NE(first, zeros);
    emu::Session b(image_test::firmware(), {});
    b.power_on();
    EXPECT_EQ(ram(b), first);

    emu::BootOptions seeded;
    seeded.power_up_seed = 1;
    emu::Session c(image_test::firmware(), seeded);
    c.power_on();
    c.power_on();
    EXPECT_EQ(ram(c), first) << "--power-up-seed 1 is the first boot's seed, every boot";
    emu::BootOptions zero;
    zero.power_up_zero = true;
    emu::Session d(image_test::firmware(), zero);
    d.power_on();
    EXPECT_EQ(ram(d), zeros);
}

TEST(PowerUp, ABadModeOrSeedIsRefusedWithOneLine) {
    for (const char* args : {"--power-up random", "--power-up-seed -1", "--power-up-seed x"}) {
        SCOPED_TRACE(args);
        int status = -1;
        const std::string out = run(args, &status);
        EXPECT_EQ(status, 2);
        image_test::expect_one_line(out);
    }
}

}  // namespace

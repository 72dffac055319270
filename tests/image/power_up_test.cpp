// The LCD's display RAM powers up arbitrary, seeded by the session at each power-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.hpp"
#include "support.hpp"
#include "vboard/session/session.hpp"

namespace {

// The session fills display RAM at each power-up: from the boot's number by default, so
// the first and second boots differ and a second session's first boot repeats the first.
TEST(PowerUp, DisplayRamIsSeededAtEachPowerUp) {
    auto ram = [](emu::Session& s) {
        std::vector<std::uint8_t> out;
        for (int c = 0; c < sim::St7565::kColumns; ++c) out.push_back(s.board().lcd.ram(0, c));
        return out;
    };
    const std::vector<std::uint8_t> zeros(sim::St7565::kColumns, 0);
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

}  // namespace

// The restart that runs before every test: without it, one test's ticks, output hook or
// half-done poll list would greet the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/board-opt.hpp"
#include "chip/systick.hpp"
#include "tests/unit/support/fw_statics.hpp"
#include "text/tiny-stdio.hpp"

namespace {

std::vector<std::uint8_t> received;
void record(std::uint8_t c) { received.push_back(c); }

TEST(FwStaticsTest, ResetZeroesCountersAndReloadsInitialisedData) {
    for (int i = 0; i < 3; ++i) fw::systick_interrupt();
    fw::board_stdout(record);
    ASSERT_EQ(fw::systick_get_ticks(), 3u);

    fw_statics::reset();

    EXPECT_EQ(fw::systick_get_ticks(), 0u) << "zero-initialised statics cleared";
    received.clear();
    fw::printf("x");
    EXPECT_TRUE(received.empty()) << "the output hook is back on null_putc";
}

}  // namespace

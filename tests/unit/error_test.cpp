// The blink-code error handler on the board's LED.
//
// On the host the blink unit's busy loop runs natively and lets no model time pass, so
// these tests see the order and number of flashes, and that the dark phases touch no
// register, but not the lengths of the phases: those are measured on the virtual board,
// where the loop runs as the target's instructions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "sim/led.hpp"
#include "tests/unit/support/running_board.hpp"

namespace {

constexpr std::uint32_t kGpio3Data = 0x50033FFC;
constexpr std::uint32_t kGpio3Dir = 0x50038000;

struct Enough {};

class ErrorTest : public RunningBoardTest {
protected:
    ErrorTest() {
        board.led.on_change([this](const sim::Led::Change& c) {
            levels.push_back(c.lit);
            if (levels.size() == stop_after) throw Enough{};
        });
    }

    std::vector<bool> levels;  // the LED's changes, lit or dark
    std::size_t stop_after = 0;
};

TEST_F(ErrorTest, InitMakesTheLedPinAnOutputDrivenLow) {
    fw::error_init();
    EXPECT_TRUE(board.gpio.is_output(sim::Led::kPin));
    EXPECT_FALSE(board.gpio.level(sim::Led::kPin));
    EXPECT_TRUE(board.led.timeline().empty()) << "not lit for a moment either";
    EXPECT_FALSE(board.flags.any());
}

// Flashes per period: codes 1 and 2 from the table, any other code four (short ones).
TEST_F(ErrorTest, DefaultCallbackBlinksTheCodeForGood) {
    fw::error_init();
    struct Case {
        std::uint8_t code;
        std::size_t flashes;
    };
    const Case cases[] = {{1, 2}, {2, 4}, {3, 4}, {200, 4}, {255, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        constexpr std::size_t kPeriods = 3;
        levels.clear();
        stop_after = kPeriods * 2 * c.flashes;
        board.bus.clear_log();
        EXPECT_THROW(fw::error_set(c.code), Enough);

        ASSERT_EQ(levels.size(), stop_after);
        for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i], i % 2 == 0) << i;
        // Lit and dark by one DATA write each; the pauses write nothing at all.
        std::size_t data_writes = 0;
        for (const auto& a : board.bus.log()) {
            EXPECT_TRUE(a.addr == kGpio3Data || a.addr == kGpio3Dir) << std::hex << a.addr;
            data_writes += a.write && a.addr == kGpio3Data;
        }
        // The write that ended the run threw before the bus logged it.
        EXPECT_EQ(data_writes + 1, levels.size());
    }
}

// Code 0 has no flash: the LED stays dark and error_set never returns. The child runs it
// with every register access fatal; the parent lets it spin, then stops it.
TEST_F(ErrorTest, CodeZeroStaysDarkAndNeverReturns) {
    fw::error_init();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        board.bus.before_access = [](std::uint32_t) { _exit(3); };
        fw::error_set(0);
        _exit(1);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 30 && done == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        SUCCEED();
    } else {
        ADD_FAILURE() << "error_set(0) ended: exit code " << WEXITSTATUS(status)
                      << " (1: it returned, 3: it touched a register)";
    }
}

std::vector<std::uint8_t> received;
void keep(std::uint8_t code) { received.push_back(code); }

TEST_F(ErrorTest, AnInstalledCallbackGetsTheCodeAndMayReturn) {
    received.clear();
    fw::error_init();
    fw::error_setcb(keep);
    board.bus.clear_log();
    fw::error_set(7);
    fw::error_set(1);
    EXPECT_EQ(received, (std::vector<std::uint8_t>{7, 1}));
    EXPECT_TRUE(board.bus.log().empty()) << "the LED is the default callback's business";
}

// Before error_init no callback is installed; the error still shows on the LED.
TEST_F(ErrorTest, AnErrorBeforeInitBlinksWithTheDefaultCallback) {
    stop_after = 2;
    EXPECT_THROW(fw::error_set(1), Enough);
    EXPECT_EQ(levels, (std::vector<bool>{true, false}));
    EXPECT_TRUE(board.gpio.is_output(sim::Led::kPin));
}

}  // namespace

/*
 * Checks that enabling an exception by number touches the right enable register and nothing else.
 * Each case presets the system registers, clears the bus log, makes one call and compares the
 * accesses. Further tests look at the resulting state of the core model.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "chip/nvic-irq.hpp"
#include "tests/unit/support/board_fixture.hpp"

namespace {

constexpr std::uint32_t SYST_CSR = 0xE000E010;
constexpr std::uint32_t ISER0 = 0xE000E100;
constexpr std::uint32_t SHCSR = 0xE000ED24;

using NvicIrqTest = BoardTest;

// A bus access without its time, so that expected lists can be written as constants.
struct Access {
    std::uint32_t addr;
    bool write;
    std::uint32_t value;
    bool operator==(const Access&) const = default;
};

std::vector<Access> plain(const std::vector<sim::Access>& log) {
    std::vector<Access> out;
    for (const auto& a : log) out.push_back({a.addr, a.write, a.value});
    return out;
}

TEST_F(NvicIrqTest, TouchesExactlyTheRegisterOfEachException) {
    struct Case {
        std::int32_t n;
        std::vector<Access> accesses;
    };
    // SYST_CSR holds CLKSOURCE and SHCSR holds MEMFAULTENA beforehand, to show that only
    // the named bit changes.
    const Case cases[] = {
        {4, {{SHCSR, false, 0x10000}, {SHCSR, true, 0x10000}}},
        {5, {{SHCSR, false, 0x10000}, {SHCSR, true, 0x30000}}},
        {6, {{SHCSR, false, 0x10000}, {SHCSR, true, 0x50000}}},
        {15, {{SYST_CSR, false, 0x4}, {SYST_CSR, true, 0x6}}},
        {0, {}},
        {1, {}},
        {2, {}},
        {3, {}},
        {7, {}},
        {11, {}},
        {14, {}},
        {-1, {}},
        {-16, {}},
        {INT_MIN, {}},
        {16, {{ISER0, true, 0x1}}},
        {47, {{ISER0, true, 0x80000000}}},
        {48, {{ISER0 + 4, true, 0x1}}},
        {73, {{ISER0 + 4, true, 0x02000000}}},  // IRQ 57, the chip's last
        {511, {{ISER0 + 60, true, 0x8000}}},    // the last exception number there is
        {512, {}},
        {INT_MAX, {}},
    };
    // Numbers 4 to 6 map to SHCSR bits 16 to 18. From 16 on, n - 16 is the interrupt: 73 gives 57
    // = 32 + 25, so bit 25 of the second word, and 511 gives 495 = 15 * 32 + 15. ISER needs no
    // read first, because zeros written there have no effect.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        board.bus.write(SYST_CSR, 0x4);
        board.bus.write(SHCSR, 0x10000);
        board.bus.clear_log();
        fw::irq_enable(c.n);
        EXPECT_EQ(plain(board.bus.log()), c.accesses);
    }
}

TEST_F(NvicIrqTest, EnablingOneInterruptKeepsTheOthersEnabled) {
    fw::irq_enable(16 + 45);  // SSP0
    fw::irq_enable(16 + 40);  // I2C
    fw::irq_enable(16 + 46);  // UART
    EXPECT_TRUE(board.scs.irq_enabled(45));
    EXPECT_TRUE(board.scs.irq_enabled(40));
    EXPECT_TRUE(board.scs.irq_enabled(46));
    EXPECT_FALSE(board.scs.irq_enabled(41));
}

TEST_F(NvicIrqTest, SysTickEnableDoesNotStartTheCounter) {
    fw::irq_enable(15);
    // Only TICKINT, bit 1, is set; with ENABLE at 0 the counter stays where it is.
    EXPECT_EQ(board.scs.systick_csr(), 0x2u);
    board.clock.advance(1'000'000);
    EXPECT_EQ(board.scs.systick_current(), 0u);
}

}  // namespace

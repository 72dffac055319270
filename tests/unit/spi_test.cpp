// The SPI master driver on the SSP0 model: the divider search, the bring-up order, the
// configuration word and the exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bus/spi.hpp"
#include "sim/ssp.hpp"
#include "tests/unit/support/running_board.hpp"

namespace {

using sim::Ssp;

constexpr std::uint32_t kCr0 = 0x40040000;
constexpr std::uint32_t kCr1 = 0x40040004;
constexpr std::uint32_t kDr = 0x40040008;
constexpr std::uint32_t kSr = 0x4004000C;
constexpr std::uint32_t kCpsr = 0x40040010;
constexpr std::uint32_t kPresetctrl = 0x40048004;
constexpr std::uint32_t kSysahbclkctrl = 0x40048080;
constexpr std::uint32_t kSspclkdiv = 0x40048094;

// Answers each frame with its complement and keeps what it saw.
class Echo : public sim::SpiSlave {
public:
    std::optional<std::uint16_t> on_frame(const sim::SpiFrame& f) override {
        frames.push_back(f);
        return static_cast<std::uint16_t>(~f.mosi & 0xFF);
    }
    std::vector<sim::SpiFrame> frames;
};

class SpiTest : public RunningBoardTest {
protected:
    SpiTest() { board.ssp.attach(echo); }

    std::uint32_t reg(std::uint32_t addr) { return board.bus.read(addr); }
    double expected_period_ns(std::uint32_t divide) const { return divide * 1e9 / 72e6; }

    Echo echo;
};

TEST_F(SpiTest, DividerSearchTakesTheFirstPairNotAboveTheRequest) {
    struct Case {
        std::uint32_t khz;
        std::uint32_t prescaler;
        std::uint32_t factor;
    };
    const Case cases[] = {
        {40000, 2, 1},
        {36000, 2, 1},
        {18000, 2, 2},
        {8000, 2, 5},
        {1000, 2, 36},
        {400, 2, 90},
        {143, 2, 252},
        {142, 4, 127},
        {100, 4, 180},
        {5, 58, 249},  // 4 985 Hz, though 60 x 240 would give 5 000 Hz exactly
        {2, 144, 250},
        // The product wraps in 32 bits to 142 704 Hz, which only the last factor meets.
        {4295110, 2, 253},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.khz);
        echo.frames.clear();
        EXPECT_EQ(fw::spi_init(c.khz, 1, 1), c.khz);
        EXPECT_EQ(reg(kCpsr), c.prescaler);
        EXPECT_EQ(reg(kCr0), 0xC7u | ((c.factor - 1) << 8));
        // The rate really is PCLK / (prescaler x factor).
        fw::spi_tx_rx(0x55);
        ASSERT_EQ(echo.frames.size(), 1u);
        EXPECT_NEAR(echo.frames[0].period_ns, expected_period_ns(c.prescaler * c.factor), 1e-6);
    }
}

TEST_F(SpiTest, RequestsBelow2KhzFallBackToTheSlowestSetting) {
    for (std::uint32_t khz : {1u, 0u}) {
        SCOPED_TRACE(khz);
        board.bus.clear_log();
        EXPECT_EQ(fw::spi_init(khz, 0, 1), 1u);
        EXPECT_EQ(accesses_to(kCpsr).back().value, 255u);
        EXPECT_EQ(reg(kCpsr), 254u) << "CPSR bit 0 reads 0";
        EXPECT_EQ(reg(kCr0), 0xFF87u) << "SCR 255, the frame format kept";
    }
}

TEST_F(SpiTest, BringUpOrder) {
    board.bus.clear_log();
    EXPECT_EQ(fw::spi_init(100, 1, 1), 100u);

    std::vector<std::uint32_t> system;
    std::vector<sim::Access> ssp;
    for (const auto& a : board.bus.log()) {
        if (a.addr >= 0x40040000 && a.addr < 0x40044000) {
            ssp.push_back(a);
        } else if (a.write) {
            system.push_back(a.addr);
        }
    }
    // Reset pulse, pins, clock, divider; then the block.
    ASSERT_GE(system.size(), 5u);
    EXPECT_EQ(system[0], kPresetctrl);
    EXPECT_EQ(system[1], kPresetctrl);
    EXPECT_EQ(system[system.size() - 2], kSysahbclkctrl);
    EXPECT_EQ(system.back(), kSspclkdiv);
    EXPECT_EQ(accesses_to(kSspclkdiv).back().value, 1u);
    EXPECT_EQ(accesses_to(kPresetctrl)[1].value & 1, 0u);
    EXPECT_EQ(accesses_to(kPresetctrl)[3].value & 1, 1u);

    auto w = [](std::uint32_t addr, std::uint32_t v) {
        return std::pair{addr, std::pair{true, v}};
    };
    auto r = [](std::uint32_t addr, std::uint32_t v) {
        return std::pair{addr, std::pair{false, v}};
    };
    std::vector<std::pair<std::uint32_t, std::pair<bool, std::uint32_t>>> expected = {
        w(kCr0, 0xC7), w(kCpsr, 4), r(kCr0, 0xC7), w(kCr0, 0xC7), r(kCr0, 0xC7), w(kCr0, 0xB3C7),
    };
    for (int i = 0; i < 8; ++i) expected.push_back(r(kDr, 0));  // an empty FIFO reads 0
    expected.push_back(w(kCr1, 0x02));
    std::vector<std::pair<std::uint32_t, std::pair<bool, std::uint32_t>>> got;
    for (const auto& a : ssp) got.push_back({a.addr, {a.write, a.value}});
    EXPECT_EQ(got, expected);

    EXPECT_EQ(fw::spi_get_config(), 0xC704);
    EXPECT_FALSE(board.flags.any());
}

TEST_F(SpiTest, ConfigWordHoldsFormatAndPrescalerButNotTheRate) {
    struct Case {
        std::uint8_t cpol, cpha;
        std::uint32_t cr0;
        std::uint16_t word;
    };
    const Case cases[] = {
        {1, 1, 0xB3C7, 0xC704},
        {0, 0, 0xB307, 0x0704},
        {1, 0, 0xB347, 0x4704},
        {0, 1, 0xB387, 0x8704},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        fw::spi_init(100, c.cpol, c.cpha);
        EXPECT_EQ(reg(kCr0), c.cr0);
        EXPECT_EQ(fw::spi_get_config(), c.word);
    }
    // The whole prescaler byte: 2 kHz takes prescaler 144.
    fw::spi_init(2, 1, 1);
    EXPECT_EQ(fw::spi_get_config(), 0xC790);

    board.bus.clear_log();
    fw::spi_set_config(0xC704);
    const auto& log = board.bus.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (sim::Access{log[0].time, kCr0, true, 0xC7}));
    EXPECT_EQ(log[1], (sim::Access{log[1].time, kCpsr, true, 4}));

    // A restore clears the clock-rate field: the bytes then run at 72 MHz / 4.
    echo.frames.clear();
    fw::spi_tx_rx(0x12);
    ASSERT_EQ(echo.frames.size(), 1u);
    EXPECT_NEAR(echo.frames[0].period_ns, expected_period_ns(4), 1e-6);
    EXPECT_TRUE(echo.frames[0].cpol);
    EXPECT_TRUE(echo.frames[0].cpha);
    EXPECT_EQ(echo.frames[0].bits, 8u);
}

TEST_F(SpiTest, ExchangeWaitsForTheWholeFrameAndReturnsItsAnswer) {
    fw::spi_init(100, 1, 1);
    EXPECT_EQ(fw::spi_tx_rx(0x3C), 0xC3);
    ASSERT_EQ(echo.frames.size(), 1u);
    EXPECT_EQ(echo.frames[0].mosi, 0x3C);
    EXPECT_GE(board.clock.now(), echo.frames[0].end);
    EXPECT_EQ(reg(kSr) & (Ssp::kBsy | Ssp::kRne), 0u) << "idle, answer taken";

    // One frame on the wire at a time: a frame left in flight ends before this byte goes
    // into the FIFO, and the exchange returns only once its own frame is clocked, though
    // the earlier answer already waits in the receive FIFO.
    echo.frames.clear();
    board.bus.write(kDr, 0x11);
    board.bus.clear_log();
    EXPECT_EQ(fw::spi_tx_rx(0x22), 0xEE) << "the oldest answer comes first";
    ASSERT_EQ(echo.frames.size(), 2u);
    for (const sim::Access& a : board.bus.log()) {
        if (a.addr == kDr && a.write) {
            EXPECT_GE(a.time, echo.frames[0].end);
        }
    }
    EXPECT_EQ(reg(kSr) & Ssp::kBsy, 0u);
    (void)reg(kDr);

    // The LCD leaves MISO alone: the pull-up reads as ones.
    board.ssp.attach(board.lcd);
    EXPECT_EQ(fw::spi_tx_rx(0x00), 0xFF);
}

}  // namespace

// The SSP0 model on its registers: FIFOs and status bits, frame time, resets and clocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "chip/cpu.hpp"
#include "sim/ssp.hpp"
#include "tests/unit/support/board_fixture.hpp"
#include "tests/unit/support/cpu_time.hpp"

namespace {

using sim::Ssp;

// Drives the SSP0 model through its registers on a 72 MHz board and compares status bits, raised
// flags and the frames a recording slave receives. The fixture brings the clocks up, takes the
// block out of reset and then stops time from passing on register accesses. After that the clock
// moves when a test calls run(), so frame lengths can be checked to the cycle. Writes to DR queue
// frames, run() clocks them out to the slave, and reads of DR drain the answers.
constexpr std::uint32_t kPresetctrl = 0x40048004;
constexpr std::uint32_t kSysahbclkctrl = 0x40048080;
constexpr std::uint32_t kSspclkdiv = 0x40048094;

// Stores each frame and returns the configured answer. With answer left empty the slave does not
// drive MISO.
class Recorder : public sim::SpiSlave {
public:
    std::optional<std::uint16_t> on_frame(const sim::SpiFrame& f) override {
        frames.push_back(f);
        return answer;
    }
    std::vector<sim::SpiFrame> frames;
    std::optional<std::uint16_t> answer;
};

class SspModelTest : public BoardTest {
protected:
    // 72 MHz, SSP0 out of reset with SSP_PCLK = main clock; from here the test moves time.
    SspModelTest() {
        // Lets 4 cycles pass per register access while cpu_init() runs, since a status poll would
        // otherwise see a clock that stands still. The hook is removed right after, or each
        // register read in the tests would shift the cycle counts.
        pass_time_per_access(board);
        fw::cpu_init();
        board.bus.before_access = nullptr;
        poke(kPresetctrl, peek(kPresetctrl) | 1);
        poke(kSspclkdiv, 1);
        board.ssp.attach(slave);
    }

    void poke(std::uint32_t addr, std::uint32_t v) { board.bus.write(addr, v); }
    std::uint32_t peek(std::uint32_t addr) { return board.bus.read(addr); }
    void reg(std::uint32_t off, std::uint32_t v) { poke(sim::map::kSsp0 + off, v); }
    std::uint32_t reg(std::uint32_t off) { return peek(sim::map::kSsp0 + off); }
    void run(sim::Cycles dt = sim::kCyclesPerMs) { board.clock.advance(dt); }

    Recorder slave;
};

TEST_F(SspModelTest, StatusBitsFollowTheFifos) {
    EXPECT_EQ(reg(Ssp::kSr), Ssp::kTfe | Ssp::kTnf);

    reg(Ssp::kCr0, 0x07);
    reg(Ssp::kCpsr, 2);
    for (std::uint32_t i = 0; i < 8; ++i) reg(Ssp::kDr, 0x10 + i);  // disabled: they wait
    EXPECT_EQ(reg(Ssp::kSr), Ssp::kBsy) << "full, not empty, busy";
    // The ninth frame finds the 8-entry FIFO full: it is flagged and dropped, which is why the
    // slave ends with 8 frames, not 9.
    reg(Ssp::kDr, 0x99);
    EXPECT_EQ(board.flags.count("ssp-tx-overflow"), 1u);

    reg(Ssp::kCr1, Ssp::kSse | Ssp::kLbm);
    run();
    EXPECT_EQ(reg(Ssp::kSr), Ssp::kTfe | Ssp::kTnf | Ssp::kRne | Ssp::kRff);
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(reg(Ssp::kDr), 0x10 + i) << "loop-back";
    EXPECT_EQ(reg(Ssp::kSr), Ssp::kTfe | Ssp::kTnf);

    // An empty receive FIFO reads a constant and stays empty.
    EXPECT_EQ(reg(Ssp::kDr), 0u);
    EXPECT_EQ(reg(Ssp::kSr), Ssp::kTfe | Ssp::kTnf);
    EXPECT_EQ(slave.frames.size(), 8u);
}

TEST_F(SspModelTest, FrameTimeIsBitsTimesPrescalerTimesRate) {
    struct Case {
        std::uint32_t cpsr, scr, sspclkdiv, dss;
        sim::Cycles cycles;
        double period_ns;
    };
    // Cycles are bits x CPSR x (SCR + 1) x SSPCLKDIV. The second row gives 8 x 4 x 180 x 1 = 5760
    // cycles, and one bit of 720 cycles at 72 MHz lasts 10000 ns.
    const Case cases[] = {
        {2, 0, 1, 7, 16, 1e9 * 2 / 72e6},
        {4, 179, 1, 7, 8 * 720, 10000},
        {4, 0, 2, 7, 64, 1e9 * 8 / 72e6},
        {2, 0, 1, 15, 32, 1e9 * 2 / 72e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        slave.frames.clear();
        poke(kSspclkdiv, c.sspclkdiv);
        reg(Ssp::kCr0, c.dss | (c.scr << 8) | 0xC0);
        reg(Ssp::kCpsr, c.cpsr);
        reg(Ssp::kCr1, Ssp::kSse);
        reg(Ssp::kDr, 0xA5);
        // Stops one cycle short, where the block must still be busy and the slave must have seen
        // nothing; the next single cycle completes the frame.
        run(c.cycles - 1);
        EXPECT_NE(reg(Ssp::kSr) & Ssp::kBsy, 0u);
        EXPECT_TRUE(slave.frames.empty());
        run(1);
        EXPECT_EQ(reg(Ssp::kSr) & Ssp::kBsy, 0u);
        ASSERT_EQ(slave.frames.size(), 1u);
        const auto& f = slave.frames[0];
        EXPECT_EQ(f.end - f.time, c.cycles);
        EXPECT_NEAR(f.period_ns, c.period_ns, 1e-6);
        EXPECT_EQ(f.bits, c.dss + 1);
        EXPECT_TRUE(f.cpol && f.cpha);
        // Empties the receive FIFO and then disables the block, so the next case sets its dividers
        // while idle.
        reg(Ssp::kDr);
        reg(Ssp::kCr1, 0);
    }
}

TEST_F(SspModelTest, ReceiveOverrunKeepsTheFirstEightFrames) {
    reg(Ssp::kCr0, 0x07);
    reg(Ssp::kCpsr, 2);
    reg(Ssp::kCr1, Ssp::kSse);
    slave.answer = 0x42;
    for (int i = 0; i < 9; ++i) {
        reg(Ssp::kDr, i);
        // A frame takes 16 cycles here, so each one is finished before the next is written. The
        // receive FIFO is never read in the loop, and the ninth frame overruns it.
        run(100);
    }
    EXPECT_EQ(board.flags.count("ssp-rx-overrun"), 1u);
    EXPECT_NE(reg(Ssp::kRis) & Ssp::kRor, 0u);
    reg(Ssp::kIcr, Ssp::kRor);
    EXPECT_EQ(reg(Ssp::kRis) & Ssp::kRor, 0u);
    int n = 0;
    while (reg(Ssp::kSr) & Ssp::kRne) {
        EXPECT_EQ(reg(Ssp::kDr), 0x42u);
        ++n;
    }
    EXPECT_EQ(n, 8);

    // Where no slave drives MISO the pull-up reads as ones.
    board.ssp.attach(board.lcd);
    reg(Ssp::kDr, 0);
    run(100);
    EXPECT_EQ(reg(Ssp::kDr), 0xFFu);
}

TEST_F(SspModelTest, PrescalerBit0ReadsZero) {
    reg(Ssp::kCpsr, 5);
    EXPECT_EQ(reg(Ssp::kCpsr), 4u);
    reg(Ssp::kCpsr, 255);
    EXPECT_EQ(reg(Ssp::kCpsr), 254u);
}

TEST_F(SspModelTest, ResetEmptiesTheBlockAndHoldsItWhileAsserted) {
    reg(Ssp::kCr0, 0xC7);
    reg(Ssp::kCpsr, 2);
    reg(Ssp::kCr1, Ssp::kSse);
    reg(Ssp::kDr, 1);
    reg(Ssp::kDr, 2);
    // Frames last 16 cycles, so after 20 the first has reached the slave and the second is 4
    // cycles in when reset is asserted.
    run(20);  // one frame done, one on the wire

    poke(kPresetctrl, peek(kPresetctrl) & ~1u);
    reg(Ssp::kCr0, 0x07);
    EXPECT_EQ(board.flags.count("ssp-write-in-reset"), 1u);
    EXPECT_EQ(reg(Ssp::kCr0), 0u);
    poke(kPresetctrl, peek(kPresetctrl) | 1);

    EXPECT_EQ(reg(Ssp::kCr1), 0u);
    EXPECT_EQ(reg(Ssp::kCpsr), 0u);
    EXPECT_EQ(reg(Ssp::kSr), Ssp::kTfe | Ssp::kTnf);
    run();
    EXPECT_EQ(slave.frames.size(), 1u) << "the frame on the wire was dropped";
}

TEST_F(SspModelTest, ClocksGateRegistersAndFrames) {
    reg(Ssp::kCr0, 0x07);
    reg(Ssp::kCpsr, 2);
    reg(Ssp::kCr1, Ssp::kSse);

    poke(kSspclkdiv, 0);  // SSP_PCLK stopped: a frame waits for it
    reg(Ssp::kDr, 7);
    run();
    EXPECT_NE(reg(Ssp::kSr) & Ssp::kBsy, 0u);
    EXPECT_TRUE(slave.frames.empty());
    poke(kSspclkdiv, 1);
    reg(Ssp::kSr);
    run();
    EXPECT_EQ(slave.frames.size(), 1u);

    // Bit 11 gates the register clock of SSP0, so the status read that follows is flagged as an
    // unclocked access.
    poke(kSysahbclkctrl, peek(kSysahbclkctrl) & ~(1u << 11));
    reg(Ssp::kSr);
    EXPECT_EQ(board.flags.count("unclocked-access"), 1u);
}

}  // namespace

// What a logic analyser and a stopwatch on the board see: the I2C bus at 100 kHz with
// the driver's millisecond between phases, the LCD's bytes at 18 MHz in mode 3, its reset
// pulse, the tick and the blink unit.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board.hpp"
#include "support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/session.hpp"

namespace {

using image_test::firmware;

constexpr sim::Cycles kMs = sim::kCyclesPerMs;
constexpr sim::Cycles kUs = sim::kCyclesPerUs;

// One boot to idle, watched on both buses from power-up.
class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        session.power_on();
        sim::Board& b = session.board();
        b.i2c.on_bus_event([this](const sim::I2cBusEvent& e) { i2c.push_back(e); });
        b.ssp.on_frame([this](const sim::SpiFrame& f) { spi.push_back(f); });
        session.run_until(200 * kMs, [this] { return session.machine().parked(); });
        ASSERT_TRUE(session.machine().parked());
    }

    emu::Session session{firmware(), {}};
    std::vector<sim::I2cBusEvent> i2c;
    std::vector<sim::SpiFrame> spi;
};

TEST_F(Wire, I2cRunsAt100KhzWithAMillisecondAfterEveryPhaseButStart) {
    using K = sim::I2cBusEvent::Kind;
    // Poll (S, address, P), random read (7 events), poll, byte write (5).
    ASSERT_EQ(i2c.size(), 3u + 7u + 3u + 5u);
    for (std::size_t i = 0; i < i2c.size(); ++i) {
        const sim::I2cBusEvent& e = i2c[i];
        SCOPED_TRACE(i);
        EXPECT_FALSE(e.broken);
        // 360 cycles of the 72 MHz clock high and as many low: 100 kHz.
        if (e.kind == K::Byte) {
            EXPECT_EQ(e.scl_high, 360u);
            EXPECT_EQ(e.scl_low, 360u);
            EXPECT_EQ(e.end - e.time, 9 * 360u + 8 * 360u);
        }
        if (i == 0) continue;
        // A phase starts when the one before it has returned: at once after a START
        // (which waits for the bus itself), after mdelay(1), 1 to 2 ticks, after the rest.
        const sim::Cycles gap = e.time - i2c[i - 1].time;
        const K before = i2c[i - 1].kind;
        if (before == K::Start || before == K::RepeatedStart) {
            EXPECT_LT(gap, 50 * kUs);
        } else {
            EXPECT_GE(gap, 1 * kMs);
            EXPECT_LT(gap, 2 * kMs + 50 * kUs);
        }
    }
}

TEST_F(Wire, LcdBytesGoAt18MhzInMode3) {
    // The bring-up, then a repaint for lcd_init and one per character of
    // "Reboot Count: 0\n".
    ASSERT_EQ(spi.size(), 15u + 17u * 1056u);
    for (const sim::SpiFrame& f : spi) {
        ASSERT_EQ(f.bits, 8u);
        ASSERT_EQ(f.frame_format, 0u);
        ASSERT_TRUE(f.cpol && f.cpha);
        ASSERT_NEAR(f.period_ns, 1e9 / 18e6, 1e-6);
    }
    // The controller's reset: low for mdelay(1), then the bring-up at once.
    const auto& pulses = session.board().lcd.reset_pulses();
    ASSERT_EQ(pulses.size(), 1u);
    const auto [fall, rise] = pulses[0];
    EXPECT_GE(rise - fall, 1 * kMs);
    EXPECT_LT(rise - fall, 2 * kMs + 50 * kUs);
    EXPECT_GT(spi[0].time, rise);
    EXPECT_LT(spi[0].time, rise + 50 * kUs);
}

TEST_F(Wire, TickIsOneMillisecondOfTheCoreClock) {
    // Counted by the firmware itself over 100 s of idling: one tick every 72000 cycles.
    const emu::BootResult at_idle = session.snapshot_result();
    ASSERT_TRUE(at_idle.tick_count);
    session.run_until(session.now() + 100'000 * kMs);
    const emu::BootResult later = session.snapshot_result();
    EXPECT_NEAR(double(*later.tick_count - *at_idle.tick_count), 100'000.0, 1.0);
    EXPECT_EQ(*later.tick_count, later.systicks);
}

TEST(BlinkUnit, LastsAsLongAs50000PassesOfTheLoop) {
    emu::BootOptions o;
    o.faults.no_eeprom = true;
    o.blink_periods = 2;
    const emu::BootResult r = emu::boot(firmware(), o);
    ASSERT_EQ(r.end, emu::BootResult::End::Blinking);
    // A pass costs what the compiled loop costs on the core: 14 cycles in this image, so
    // a unit is 9.7 ms.
    EXPECT_NEAR(r.blinks.unit, 50'000.0 * 14, 50'000.0 * 14 * 0.005);
}

}  // namespace

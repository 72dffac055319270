// Board snapshots on the models alone: what cannot be kept as values is refused, not
// silently lost, and every model comes back whole.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/board.hpp"

namespace {

// save() accepts the queue even with an event that cannot be brought back; the refusal comes from
// restore(). The earlier snapshot still restores after that throw, and the foreign event leaves
// the queue with it.
TEST(BoardSnapshot, RefusesAnEventNoModelOwns) {
    sim::Board board;
    const sim::Board::Snapshot clean = board.save();
    board.clock.schedule_in(100, [] {});
    const sim::Board::Snapshot with_test_event = board.save();
    EXPECT_THROW(board.restore(with_test_event), std::logic_error);
    board.restore(clean);
    EXPECT_FALSE(board.clock.next_event());
}

TEST(BoardSnapshot, RefusesALineHeldByATestBench) {
    sim::Board board;
    // Only its address matters: it tells the bus who holds the line, so the release must pass the
    // same one.
    const int bench = 0;
    board.i2c.hold_sda_low(&bench, true);
    EXPECT_THROW(board.save(), std::logic_error);
    board.i2c.hold_sda_low(&bench, false);
    // The EEPROM's hold is part of what the snapshot keeps, unlike the bench's, so save() accepts
    // it and restore() pulls the line low again.
    board.eeprom.set_sda_held_low(true);
    const sim::Board::Snapshot held = board.save();
    board.eeprom.set_sda_held_low(false);
    board.restore(held);
    EXPECT_TRUE(board.i2c.sda_low());
}

TEST(BoardSnapshot, PendingEventsRunAfterRestoreAsTheyWould) {
    sim::Board board;
    board.eeprom.poke(0, 1);
    // SysTick wrapping every 1000 cycles and the PLL locking: two models' events.
    board.bus.write(sim::map::kScs + sim::Scs::SYST_RVR, 999);
    board.bus.write(sim::map::kScs + sim::Scs::SYST_CSR, sim::Scs::kEnable | sim::Scs::kClkSource);
    board.bus.write(sim::map::kSyscon + sim::Syscon::SYSPLLCTRL, 0x25);  // 72 MHz
    board.bus.write(sim::map::kSyscon + sim::Syscon::PDRUNCFG, 0xED70);
    board.clock.advance(10);
    const sim::Board::Snapshot snap = board.save();
    board.clock.advance(sim::Syscon::kPllLockCycles);
    const sim::Board::Snapshot later = board.save();
    ASSERT_NE(later, snap);
    ASSERT_TRUE(board.syscon.pll_locked());
    // Changed after both snapshots, so byte 0 can read 1 at the end only if restore() brings back
    // the memory too.
    board.eeprom.poke(0, 2);
    board.restore(snap);
    EXPECT_EQ(board.save(), snap);
    // The same advance from the same start time, so this save must equal the first run's, clock
    // included.
    board.clock.advance(sim::Syscon::kPllLockCycles);
    EXPECT_EQ(board.save(), later);
    EXPECT_TRUE(board.syscon.pll_locked());
    EXPECT_EQ(board.eeprom.at(0), 1);
}

}  // namespace

// Every model, driven off its reset state through what it offers the board: save,
// perturb, restore, and the model holds what was saved and runs on exactly as the first
// time. A field a model keeps outside its State would show here as a difference.
namespace {

using sim::Board;
using Obs = std::vector<std::uint64_t>;

constexpr std::uint32_t kPresetctrl = sim::map::kSyscon + sim::Syscon::PRESETCTRL;
constexpr std::uint32_t kAhb = sim::map::kSyscon + sim::Syscon::SYSAHBCLKCTRL;

// Clocks the blocks, takes I2C and SSP0 out of reset and counts exceptions raised.
struct Bench {
    // The hook and raised lie outside the snapshot: a restore leaves recorded entries alone, so
    // the test clears them before each run. The lambda holds this, so a Bench must not be copied
    // or moved.
    Bench() {
        board.bus.set_logging(false);
        board.raise_exception = [this](int n) {
            // Time and number share one word: exception 15 at cycle 1000 gives 1000 * 256 + 15 =
            // 256015. The number must fit in 8 bits.
            raised.push_back(board.clock.now() << 8 | static_cast<std::uint64_t>(n));
        };
        board.bus.write(kAhb, board.bus.read(kAhb) | 1u << sim::ahb::kI2c | 1u << sim::ahb::kGpio |
                                  1u << sim::ahb::kSsp0 | 1u << sim::ahb::kIocon);
        board.bus.write(kPresetctrl, 0x3);
        board.bus.write(sim::map::kSyscon + sim::Syscon::SSPCLKDIV, 1);
    }
    Board board;
    std::vector<std::uint64_t> raised;
};

void wr(Board& b, std::uint32_t addr, std::uint32_t v) { b.bus.write(addr, v); }
std::uint32_t rd(Board& b, std::uint32_t addr) { return b.bus.read(addr); }

void systick(Board& b, std::uint32_t reload) {
    wr(b, sim::map::kScs + sim::Scs::SYST_RVR, reload);
    wr(b, sim::map::kScs + sim::Scs::SYST_CSR,
       sim::Scs::kEnable | sim::Scs::kTickInt | sim::Scs::kClkSource);
}

// Each case: the model, a drive (round k of it moves the state on differently), and what
// the board shows when it runs on from there.
struct ClockCase {
    static constexpr auto model = &Board::clock;
    static void drive(Board& b, unsigned k) {
        // SysTick gives the clock an event to hold. Its period and the time passed both change
        // with k: 2500 cycles in round 1, 5000 in round 2.
        systick(b, 999 + k);
        b.clock.advance(2500 * k);
    }
    static Obs observe(Board& b) {
        b.clock.advance(3000);
        return {b.clock.now(), b.clock.next_due()};
    }
};

// Wrong accesses are the drive here: k reads of a write-only register. Observing adds a write to a
// read-only one, counted under another name, so old and new entries are both compared.
struct FlagsCase {
    static constexpr auto model = &Board::flags;
    static void drive(Board& b, unsigned k) {
        for (unsigned i = 0; i < k; ++i) rd(b, sim::map::kI2c + sim::I2c::kConclr);  // write-only
    }
    static Obs observe(Board& b) {
        wr(b, sim::map::kI2c + sim::I2c::kStat, 0);  // read-only
        return {b.flags.count("write-only-read"), b.flags.count("read-only-write"),
                b.flags.entries().size()};
    }
};

// SYSPLLCTRL gets 0x24 in round 1 and 0x23 in round 2, while PDRUNCFG gets the same value both
// times. Observing runs a full kPllLockCycles after the drive's 10, so the lock is read before and
// after the wait.
struct SysconCase {
    static constexpr auto model = &Board::syscon;
    static void drive(Board& b, unsigned k) {
        wr(b, sim::map::kSyscon + sim::Syscon::SYSPLLCTRL, 0x25 - k);
        wr(b, sim::map::kSyscon + sim::Syscon::PDRUNCFG, 0xED70);
        b.clock.advance(10);
    }
    static Obs observe(Board& b) {
        Obs o{b.syscon.pll_locked()};
        b.clock.advance(sim::Syscon::kPllLockCycles);
        o.push_back(b.syscon.pll_locked());
        o.push_back(b.syscon.peek(sim::Syscon::SYSPLLSTAT));
        return o;
    }
};

struct IoconCase {
    static constexpr auto model = &Board::iocon;
    static void drive(Board& b, unsigned k) {
        // Pin 24 is 0x18: port 1, bit 8. Nothing in this case depends on time, so observing only
        // reads registers back.
        wr(b, sim::map::kIocon + *sim::Iocon::offset_of(24), k);
        wr(b, sim::map::kIocon + sim::Iocon::kSckLoc, k);
    }
    static Obs observe(Board& b) {
        const std::uint32_t off = *sim::Iocon::offset_of(24);
        return {b.iocon.value(off), b.iocon.func(off), b.iocon.sck_loc()};
    }
};

struct GpioCase {
    static constexpr auto model = &Board::gpio;
    // Bit 0 of port 3 is the LED's pin: an output driven high in round 1 and low in round 2.
    // Observing makes it an input, so the level is read after the drive has ended.
    static void drive(Board& b, unsigned k) {
        wr(b, sim::map::kGpio + 3 * sim::Gpio::kPortStride + sim::Gpio::DIR, 1);
        wr(b, sim::map::kGpio + 3 * sim::Gpio::kPortStride + sim::Gpio::DATA_ALL, k & 1);
        wr(b, sim::map::kGpio + sim::Gpio::IE, k);
    }
    static Obs observe(Board& b) {
        wr(b, sim::map::kGpio + 3 * sim::Gpio::kPortStride + sim::Gpio::DIR, 0);
        return {b.gpio.level(sim::Led::kPin), b.gpio.is_output(sim::Led::kPin),
                rd(b, sim::map::kGpio + sim::Gpio::IE)};
    }
};

struct ScsCase {
    static constexpr auto model = &Board::scs;
    // Round 1 enables IRQ 0 and round 2 adds IRQ 1, as zero bits in ISER change nothing. The tick
    // interrupt is on, so exceptions raised while observing are compared through Bench::raised as
    // well.
    static void drive(Board& b, unsigned k) {
        systick(b, 499 * k);
        wr(b, sim::map::kScs + sim::Scs::NVIC_ISER0, k);
        b.clock.advance(1200);
    }
    static Obs observe(Board& b) {
        b.clock.advance(3000);
        return {b.scs.systick_current(), b.scs.systick_csr(), b.scs.irq_enabled(0)};
    }
};

struct I2cCase {
    static constexpr auto model = &Board::i2c;
    // Each half of SCL takes 60 * k clocks, so a bit is 120 long in round 1 and 240 in round 2.
    static void drive(Board& b, unsigned k) {
        wr(b, sim::map::kI2c + sim::I2c::kScll, 60 * k);
        wr(b, sim::map::kI2c + sim::I2c::kSclh, 60 * k);
        wr(b, sim::map::kI2c + sim::I2c::kConset, sim::I2c::kI2en | sim::I2c::kSta);
        b.clock.advance(100);
    }
    // The START, then the EEPROM's address and its acknowledge.
    static Obs observe(Board& b) {
        Obs o;
        for (int i = 0; i < 40; ++i) {
            b.clock.advance(50);
            o.push_back(b.i2c.state_code());
            // At 0x08 the START is done and the bus waits for software: the address goes in first,
            // then clearing SI lets it run, and clearing STA prevents a repeated START.
            if (b.i2c.state_code() == 0x08) {
                wr(b, sim::map::kI2c + sim::I2c::kDat, sim::Eeprom::kAddress << 1);
                wr(b, sim::map::kI2c + sim::I2c::kConclr, sim::I2c::kSta | sim::I2c::kSi);
            }
        }
        return o;
    }
};

struct SspCase {
    static constexpr auto model = &Board::ssp;
    static void drive(Board& b, unsigned k) {
        wr(b, sim::map::kSsp0 + sim::Ssp::kCr0, 0x07);
        wr(b, sim::map::kSsp0 + sim::Ssp::kCpsr, 2 * k);
        wr(b, sim::map::kSsp0 + sim::Ssp::kCr1, sim::Ssp::kSse | sim::Ssp::kLbm);
        // The port is already enabled, so frames can start as they are queued. Three 8-bit frames
        // at 2 clocks a bit take 48 clocks, so after 20 cycles round 1 is saved with data still to
        // send.
        for (std::uint32_t v : {0x11u, 0x22u, 0x33u}) wr(b, sim::map::kSsp0 + sim::Ssp::kDr, v * k);
        b.clock.advance(20);
    }
    static Obs observe(Board& b) {
        Obs o{rd(b, sim::map::kSsp0 + sim::Ssp::kSr)};
        b.clock.advance(2000);
        // Loop-back returns the three frames sent; the fourth read meets an empty FIFO, and what
        // it gives must repeat too.
        for (int i = 0; i < 4; ++i) o.push_back(rd(b, sim::map::kSsp0 + sim::Ssp::kDr));
        o.push_back(rd(b, sim::map::kSsp0 + sim::Ssp::kSr));
        return o;
    }
};

struct EepromCase {
    static constexpr auto model = &Board::eeprom;
    // A byte written straight through the device's side of the bus: its write cycle runs.
    static void drive(Board& b, unsigned k) {
        // The first byte is the address, the second the data: round 1 writes 0x41 to address 1.
        // on_stop() begins the write cycle, so the snapshot falls inside it and busy() is read at
        // both ends.
        sim::Eeprom& e = b.eeprom;
        e.on_start(false);
        e.on_address(false);
        e.on_write(static_cast<std::uint8_t>(k));
        e.on_write(static_cast<std::uint8_t>(0x40 + k));
        e.on_stop();
        e.set_nack_at(k + 3);
    }
    static Obs observe(Board& b) {
        Obs o{b.eeprom.busy(), b.eeprom.at(1)};
        b.clock.advance(sim::Eeprom::kWriteCycle);
        o.insert(o.end(), {b.eeprom.busy(), b.eeprom.at(1), b.eeprom.writes_committed()});
        return o;
    }
};

struct LcdCase {
    static constexpr auto model = &Board::lcd;
    // Hands the display one finished 8-bit frame, then steps the clock 20 cycles, past the frame's
    // end at 10, so frames do not overlap.
    static void byte(Board& b, std::uint8_t v) {
        sim::SpiFrame f;
        f.time = b.clock.now();
        f.end = f.time + 10;
        f.period_ns = 100;
        f.cpol = f.cpha = true;
        f.mosi = v;
        b.lcd.on_frame(f);
        b.clock.advance(20);
    }
    static void drive(Board& b, unsigned k) {
        b.lcd.pin_changed(sim::St7565::kCsPin, false);
        b.lcd.pin_changed(sim::St7565::kA0Pin, false);
        byte(b, 0xAF);
        byte(b, static_cast<std::uint8_t>(0xB0 + k));
        b.lcd.pin_changed(sim::St7565::kA0Pin, true);
        byte(b, static_cast<std::uint8_t>(k));
    }
    static Obs observe(Board& b) {
        // A0 is still high, so this is display data. No page or column is set, so where it lands
        // depends on the address the drive left behind.
        byte(b, 0x5A);
        return {b.lcd.ram(1, 1), b.lcd.ram(2, 1), b.lcd.settings().column, b.lcd.log().size()};
    }
};

struct LedCase {
    static constexpr auto model = &Board::led;
    static void drive(Board& b, unsigned k) {
        // An odd number of updates ends lit: round 1 is on at 100, off at 200, on at 300.
        for (unsigned i = 0; i < 2 * k + 1; ++i) b.led.update(100 * (i + k), i % 2 == 0);
    }
    static Obs observe(Board& b) {
        b.led.update(10'000, !b.led.lit());
        return {b.led.lit(), b.led.timeline().size(), b.led.timeline().back().time};
    }
};

template <class Case>
class EveryModel : public ::testing::Test {};

using Cases = ::testing::Types<ClockCase, FlagsCase, SysconCase, IoconCase, GpioCase, ScsCase,
                               I2cCase, SspCase, EepromCase, LcdCase, LedCase>;
TYPED_TEST_SUITE(EveryModel, Cases);

// Two runs of observe() from one snapshot must give the same values, the same exceptions and the
// same final board. Between them a second drive and a millisecond move the model away, so that
// restore() has something to undo.
TYPED_TEST(EveryModel, RestoreGivesBackTheStateAndTheRunFromIt) {
    using Case = TypeParam;
    using State = std::remove_cvref_t<decltype((std::declval<Board&>().*Case::model).state())>;
    Bench b;
    const auto& model = b.board.*Case::model;
    // A copy, taken after Bench has set up clocks and resets, so those writes do not pass for the
    // drive's work.
    const State reset = model.state();
    Case::drive(b.board, 1);
    ASSERT_NE(model.state(), reset) << "the drive leaves the reset state";

    const Board::Snapshot snap = b.board.save();
    b.raised.clear();
    const Obs first = Case::observe(b.board);
    const std::vector<std::uint64_t> raised_first = b.raised;
    const Board::Snapshot after = b.board.save();

    Case::drive(b.board, 2);
    b.board.clock.advance(sim::kCyclesPerMs);
    // Looking a State up by type works because each model's State is a type of its own in the
    // tuple.
    ASSERT_NE(model.state(), std::get<State>(snap)) << "the perturbation changes the model";

    b.board.restore(snap);
    EXPECT_EQ(model.state(), std::get<State>(snap));
    EXPECT_EQ(b.board.save(), snap);
    b.raised.clear();
    EXPECT_EQ(Case::observe(b.board), first);
    EXPECT_EQ(b.raised, raised_first);
    EXPECT_EQ(b.board.save(), after);
}

// The board's snapshot is the models' States and nothing kept beside them: whatever a
// State holds is carried.
static_assert(std::is_same_v<Board::Snapshot,
                             std::tuple<sim::Clock::State, sim::Flags::State, sim::Syscon::State,
                                        sim::Iocon::State, sim::Gpio::State, sim::Pins::State,
                                        sim::Scs::State, sim::I2c::State, sim::Ssp::State,
                                        sim::Eeprom::State, sim::St7565::State, sim::Led::State>>);

// A model that only has a State, with fields no save or restore code names: the list
// carries them all, in order, and a field added to it would be carried the same way.
struct Probe {
    struct State {
        std::uint32_t a = 0;
        std::array<std::uint8_t, 3> b{};
        std::vector<int> c;
        // Capacity and not size, as that is what the vector has allocated.
        std::size_t heap_bytes() const { return c.capacity() * sizeof(int); }
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s; }
    void restore(const State& v) {
        s = v;
        // Numbers the restores across both probes, since order is shared; -1 means none yet.
        restored_after = order++;
    }
    State s;
    int restored_after = -1;
    static inline int order = 0;
};
struct Owner {
    Probe first, second;
    using Models = sim::ModelList<Owner, &Owner::first, &Owner::second>;
};

TEST(ModelList, CarriesEveryFieldOfEveryStateInListOrder) {
    Owner o;
    o.first.s = {7, {1, 2, 3}, {4, 5}};
    o.second.s.c.assign(100, 9);
    const Owner::Models::Snapshot snap = Owner::Models::save(o);
    // The two vectors hold 2 + 100 ints, and capacity may be larger, hence "at least".
    EXPECT_GE(Owner::Models::heap_bytes(snap), 102 * sizeof(int));
    o.first.s = {};
    // One element changed in the second probe, so a restore that stopped after the first would
    // show.
    o.second.s.b[1] = 8;
    Probe::order = 0;
    Owner::Models::restore(o, snap);
    EXPECT_EQ(o.first.s, (Probe::State{7, {1, 2, 3}, {4, 5}}));
    EXPECT_EQ(o.second.s.c.size(), 100u);
    EXPECT_EQ(o.second.s.b[1], 0);
    EXPECT_EQ(o.first.restored_after, 0);
    EXPECT_EQ(o.second.restored_after, 1);
}

}  // namespace

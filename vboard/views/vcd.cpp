/*
 * Records level changes on eight board wires and writes them as a VCD text. Control lines and the
 * LED are noted as they change, while I2C and SPI events are expanded into the edges they stand
 * for, some earlier and some later than the event itself. Changes are therefore kept in recording
 * order, and text() sorts a copy by time and drops those that change nothing. The starting levels
 * are taken in the constructor, so it must run before the activity to be traced.
 */
#include "vboard/views/vcd.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/board.hpp"

namespace emu {

namespace {
constexpr double kNsPerCycle = 1e9 / double(sim::kCoreHz);
// In the order of Wire, which indexes it.
constexpr const char* kNames[] = {"SCL",    "SDA",    "SCK",       "MOSI",
                                  "LCD_CS", "LCD_A0", "LCD_RESET", "LED"};
constexpr double kMosiDelayNs = 3;  // the master's output delay after its shifting edge

double ns(sim::Cycles c) { return double(c) * kNsPerCycle; }
}  // namespace

VcdRecorder::VcdRecorder(sim::Board& board, std::size_t limit) : board_(board), limit_(limit) {
    initial_[Scl] = true;
    initial_[Sda] = !board.i2c.sda_low();
    initial_[Sck] = true;
    initial_[Mosi] = true;
    initial_[LcdCs] = board.pins.level(sim::St7565::kCsPin);
    initial_[LcdA0] = board.pins.level(sim::St7565::kA0Pin);
    initial_[LcdReset] = board.pins.level(sim::St7565::kResetPin);
    initial_[Led] = board.led.lit();
    // The listeners below hold this object's address, so the recorder must stay in place while the
    // board can still call them.
    board.i2c.on_bus_event([this](const sim::I2cBusEvent& e) { i2c_event(e); });
    board.ssp.on_frame([this](const sim::SpiFrame& f) { spi_frame(f); });
    // The lines as the devices see them at the pins: the board's own listeners, set up
    // first, have brought the pins up to date.
    auto control_line = [this](int pin) {
        const double t = ns(board_.clock.now());
        const bool level = board_.pins.level(pin);
        if (pin == sim::St7565::kCsPin) set(t, LcdCs, level);
        if (pin == sim::St7565::kA0Pin) set(t, LcdA0, level);
        if (pin == sim::St7565::kResetPin) set(t, LcdReset, level);
    };
    board.gpio.on_change([control_line](int pin, bool) { control_line(pin); });
    // A pin's configuration can change the level seen at it without a GPIO change, so these writes
    // are followed too.
    board.iocon.on_write(
        [control_line](std::uint32_t offset) { control_line(sim::Pins::pin_at(offset)); });
    board.led.on_change([this](const sim::Led::Change& c) { set(ns(c.time), Led, c.lit); });
}

void VcdRecorder::set(double t, Wire w, bool level) {
    if (changes_.size() >= limit_) {
        full_ = true;
        return;
    }
    // An edge worked out to lie before power-up is moved to 0, as the time is stored unsigned. seq
    // keeps the recording order for edges that round to the same nanosecond.
    const auto at = std::uint64_t(std::llround(std::max(0.0, t)));
    changes_.push_back(Change{at, changes_.size(), w, level});
}

void VcdRecorder::i2c_event(const sim::I2cBusEvent& e) {
    // A frame on lines that reach no pin leaves the bus idle.
    if (!board_.i2c.on_pins()) return;
    const double H = ns(e.scl_high), L = ns(e.scl_low);
    const double t = ns(e.time);
    const bool stuck = board_.i2c.sda_low();
    // While SDA is held low, a high from the bus event can't show on the wire.
    auto sda = [&](double at, bool level) { set(at, Sda, level && !stuck); };
    // SDA may only change while SCL is low: halfway into the low time before `time`,
    // but not before the previous event ended.
    const double prev = ns(last_i2c_end_);
    // With L = 5000 and t = 20000 this is 17500; had the previous event ended at 18000, it would
    // be 18001.
    const double mid_low = std::max(prev + 1, t - L / 2);
    switch (e.kind) {
        case sim::I2cBusEvent::Kind::Start:
            // SDA falls while SCL is high, which is the START condition; SCL goes low only at the
            // event's end.
            sda(t, false);
            set(ns(e.end), Scl, false);
            break;
        case sim::I2cBusEvent::Kind::RepeatedStart:
            // SDA is released while SCL is low, so that it can fall again with SCL high, one high
            // time after the rise.
            sda(mid_low, true);
            set(t, Scl, true);
            sda(t + H, false);
            set(ns(e.end), Scl, false);
            break;
        case sim::I2cBusEvent::Kind::Byte: {
            const int pulses = 9;
            // Eight data bits, highest first, then the acknowledge, where low means acknowledged:
            // 0xA5 gives 1 0 1 0 0 1 0 1 and then 0. A byte that ends early gets no pulse starting
            // at or after its end, and its last fall is clamped to that end.
            for (int i = 0; i < pulses; ++i) {
                const double rise = t + i * (H + L);
                if (rise >= ns(e.end)) break;
                const bool bit = i < 8 ? ((e.value >> (7 - i)) & 1) != 0 : !e.ack;
                sda(i == 0 ? mid_low : rise - L / 2, bit);
                set(rise, Scl, true);
                set(std::min(rise + H, ns(e.end)), Scl, false);
            }
            break;
        }
        case sim::I2cBusEvent::Kind::Stop:
            sda(mid_low, false);
            set(t, Scl, true);
            // SDA rising while SCL is high makes the STOP; a broken one leaves SDA low.
            if (!e.broken) sda(ns(e.end), true);
            break;
    }
    last_i2c_end_ = e.end;
}

void VcdRecorder::spi_frame(const sim::SpiFrame& f) {
    const double P = f.period_ns;
    const double t0 = ns(f.time);
    const bool idle = f.cpol;
    // What reaches the LCD's pins: no clock, or a data line left on its pull.
    const bool sck = board_.pins.carries(sim::Pins::kSck0, sim::Signal::Sck0);
    const bool mosi = board_.pins.carries(sim::Pins::kMosi0, sim::Signal::Mosi0);
    for (unsigned i = 0; i < f.bits; ++i) {
        const bool bit = ((f.mosi >> (f.bits - 1 - i)) & 1) != 0;
        const double lead = t0 + i * P, trail = lead + P / 2;
        // Without cpha the leading edge samples, so each bit must be out half a period before it.
        // With P = 100 and t0 = 1000, bit 0 is set at 950 and bit 1 at 1053, just after the
        // trailing edge at 1050 and ahead of its sample at 1100. With cpha, bit 0 is set at 1003
        // and sampled at 1050.
        const double mosi_at = f.cpha ? lead + kMosiDelayNs  // shifted out on the leading edge
                                      : (i == 0 ? lead - P / 2 : lead - P / 2 + kMosiDelayNs);
        if (mosi) set(mosi_at, Mosi, bit);
        if (sck) {
            set(lead, Sck, !idle);
            set(trail, Sck, idle);
        }
    }
}

std::string VcdRecorder::text(sim::Cycles end) const {
    std::vector<Change> ch = changes_;
    std::stable_sort(ch.begin(), ch.end(), [](const Change& a, const Change& b) {
        return a.ns != b.ns ? a.ns < b.ns : a.seq < b.seq;
    });
    std::ostringstream out;
    out << "$version vboard $end\n";
    if (full_) out << "$comment recording stopped after " << limit_ << " changes $end\n";
    out << "$timescale 1 ns $end\n$scope module board $end\n";
    for (int w = 0; w < kWires; ++w) {
        // Each wire's identifier is one printable character counted up from '!', so SCL is '!' and
        // LED is '('.
        out << "$var wire 1 " << char('!' + w) << ' ' << kNames[w] << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    bool level[kWires];
    for (int w = 0; w < kWires; ++w) {
        level[w] = initial_[w];
        out << (level[w] ? '1' : '0') << char('!' + w) << '\n';
    }
    out << "$end\n";
    std::uint64_t last = 0;
    for (const Change& c : ch) {
        // set() also records levels the wire already has; they are left out here.
        if (level[c.wire] == c.level) continue;
        // Changes at time 0 fall under the #0 already written, and those sharing a nanosecond
        // share one time line.
        if (c.ns != last) {
            out << '#' << c.ns << '\n';
            last = c.ns;
        }
        level[c.wire] = c.level;
        out << (c.level ? '1' : '0') << char('!' + c.wire) << '\n';
    }
    // The closing time lies after the last change even if end doesn't: a last change at 500 with
    // end at 480 closes at 501.
    const auto close = std::max<std::uint64_t>(last + 1, std::uint64_t(std::llround(ns(end))));
    out << '#' << close << '\n';
    return out.str();
}

void VcdRecorder::write(const std::string& path, sim::Cycles end) const {
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << text(end);
    // Closing flushes what is still buffered, so the check after it also catches a write that
    // fails only then.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace emu

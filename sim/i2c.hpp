// The LPC1343 I2C block (base 0x40000000) as a bus master, and the bus it drives.
//
// The block follows the chip's master state machine: after every state it sets SI, puts
// the state's code in I2C0STAT and holds SCL low until software clears SI. It does not
// act at the moment SI is cleared: it lets SCL's low time (SCLL cycles) run out first and
// only then looks at STA, STO and I2C0DAT to choose what to put on the bus. So a STA or
// STO that software sets just after clearing SI still counts for this step.
//
// While SI is 0, I2C0STAT reads 0xF8 ("no relevant state information").
//
// Devices attach by 7-bit address. Every device sees START, repeated START, STOP and
// broken frames; only the addressed one sees its address, the bytes and the acks.
//
// Waveform of the events handed to on_bus_event (H = scl_high, L = scl_low, all in
// 72 MHz model cycles):
//   Start          SDA falls at `time` with SCL high; SCL falls at `end` = time + H.
//   RepeatedStart  SDA is high before `time`; SCL rises at `time`; SDA falls at time + H;
//                  SCL falls at `end` = time + 2H.
//   Byte           nine clock pulses, bit 7 first and the acknowledge last: pulse i is
//                  high from time + i(H+L) to time + i(H+L) + H; SDA changes in the
//                  middle of the low phase before each pulse; SCL falls for the last time
//                  at `end` = time + 9H + 8L. A broken byte stops at `end`.
//   Stop           SDA is low before `time`; SCL rises at `time`; SDA rises at `end` =
//                  time + H. A stop that a stuck SDA swallowed is marked broken.
// Between events SCL stays low (the master holds it) except after a Stop, when both
// lines are high.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "sim/bus.hpp"
#include "sim/clock.hpp"
#include "sim/flags.hpp"

namespace sim {

class I2c;

// A slave on the bus. The calls come at the model time of what they report.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // A START (repeated = false) or a repeated START seen on the bus.
    virtual void on_start(bool repeated) = 0;
    // This device's address went by; returns whether it acknowledges.
    virtual bool on_address(bool read) = 0;
    // A byte written to this device; returns whether it acknowledges.
    virtual bool on_write(std::uint8_t byte) = 0;
    // The device puts the next byte on the bus for the master to read.
    virtual std::uint8_t on_read() = 0;
    // The master's answer to the byte just read.
    virtual void on_master_ack(bool ack) = 0;
    virtual void on_stop() = 0;
    // The frame was broken off (lost arbitration, bus error, block reset or disabled).
    virtual void on_abort() = 0;

protected:
    I2c* bus() const { return bus_; }

private:
    friend class I2c;
    I2c* bus_ = nullptr;
};

struct I2cBusEvent {
    enum class Kind : std::uint8_t { Start, RepeatedStart, Byte, Stop };
    Kind kind = Kind::Start;
    Cycles time = 0;
    Cycles end = 0;
    Cycles scl_high = 0;
    Cycles scl_low = 0;
    std::uint8_t value = 0;  // Byte: the eight bits as they were on the wire
    bool read = false;       // Byte: driven by the slave, the master receiving
    bool address = false;    // Byte: the address byte after a (repeated) START
    bool ack = false;        // Byte: the ninth bit was low
    bool broken = false;     // cut short at `end`
};

class I2c : public Block {
public:
    // Register offsets, as the chip manual names them.
    static constexpr std::uint32_t kConset = 0x00;
    static constexpr std::uint32_t kStat = 0x04;
    static constexpr std::uint32_t kDat = 0x08;
    static constexpr std::uint32_t kAdr0 = 0x0C;
    static constexpr std::uint32_t kSclh = 0x10;
    static constexpr std::uint32_t kScll = 0x14;
    static constexpr std::uint32_t kConclr = 0x18;
    static constexpr std::uint32_t kMmctrl = 0x1C;
    static constexpr std::uint32_t kAdr1 = 0x20;
    static constexpr std::uint32_t kAdr3 = 0x28;
    static constexpr std::uint32_t kDataBuffer = 0x2C;
    static constexpr std::uint32_t kMask0 = 0x30;
    static constexpr std::uint32_t kMask3 = 0x3C;

    // Control bits (CONSET reads them back; CONCLR bit 4 is reserved: STO is cleared by
    // the hardware alone).
    static constexpr std::uint32_t kAa = 0x04;
    static constexpr std::uint32_t kSi = 0x08;
    static constexpr std::uint32_t kSto = 0x10;
    static constexpr std::uint32_t kSta = 0x20;
    static constexpr std::uint32_t kI2en = 0x40;

    static constexpr std::uint8_t kNoInfo = 0xF8;
    static constexpr std::uint32_t kMinSclCycles = 4;

    I2c(Clock& clock, Flags& flags);

    std::string_view name() const override { return "i2c"; }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool quiet(std::uint32_t offset) const override;

    // The block's clock (the system clock); empty means 72 MHz.
    std::function<std::uint64_t()> pclk_hz;
    // True while PRESETCTRL holds the block in reset; empty means never.
    std::function<bool()> held_in_reset;
    // Whether SCL and SDA leave the chip on the bus's pins, asked at each START the block
    // drives; empty means always. A frame on lines that reach no pin reaches no device.
    std::function<bool()> lines_on_pins;

    // The reset of PRESETCTRL: registers to their reset values, a frame in flight broken.
    void reset();

    void attach(std::uint8_t address7, I2cDevice& device);
    void on_bus_event(std::function<void(const I2cBusEvent&)> observer);

    // A line held low: each holder (a device, a test bench) keeps SDA low until it lets
    // go. The block sees it as the wired-AND of the bus would show it.
    void hold_sda_low(const void* holder, bool low);
    // Told when sda_low() changes.
    std::function<void()> on_sda_hold;
    void set_sda_stuck(bool low) { hold_sda_low(this, low); }
    bool sda_low() const { return s_.sda_stuck || s_.sda_by_device.any() || !sda_others_.empty(); }
    // Between a START seen on the bus and the following STOP.
    bool bus_busy() const { return s_.bus_busy || sda_low(); }

    // The state code of the last state (what I2C0STAT shows while SI is set).
    std::uint8_t state_code() const { return s_.stat; }
    std::uint32_t control() const { return s_.regs.con; }
    // Whether the frame on the bus reached the devices' pins (lines_on_pins at its START).
    bool on_pins() const { return s_.on_pins; }

    enum class Phase : std::uint8_t {
        Idle,       // no transfer; not master
        WaitBus,    // STA set, waiting for a free bus
        StartEdge,  // START begun: SDA falls when this runs out
        StartHold,  // SDA low, SCL high: SCL falls when this runs out
        Held,       // SI set, SCL held low
        LowTime,    // SI cleared, SCL's low time running
        Stalled,    // a state that only START or STOP may leave, waiting for STA/STO
        Byte,
        RepStart,
        Stopping,
    };
    enum class ByteKind : std::uint8_t { Address, TxData, RxData };
    // The step a pending clock event runs: a name, so that the event is a value.
    enum class Step : std::uint8_t {
        StartEdge,
        StartDone,
        Decide,
        StopDone,
        RepeatedStartEdge,
        RepeatedStartDone,
        ByteDone,
    };
    struct Transfer {
        ByteKind kind = ByteKind::Address;
        Cycles start = 0;
        Cycles high = 0;
        Cycles low = 0;
        std::uint8_t value = 0;
        bool forced[9] = {};  // SDA held low by someone else during pulse i
        bool operator==(const Transfer&) const = default;
    };

    // The registers PRESETCTRL resets.
    struct Registers {
        std::uint32_t con = 0;
        std::uint8_t dat = 0;
        std::array<std::uint32_t, 4> adr{};
        std::array<std::uint32_t, 4> mask{};
        std::uint32_t mmctrl = 0;
        std::uint32_t sclh = kMinSclCycles;
        std::uint32_t scll = kMinSclCycles;
        bool operator==(const Registers&) const = default;
    };
    // A device by its bus address.
    static constexpr int kNone = -1;
    // Everything a snapshot holds. Devices are named by bus address: pointers are not
    // values.
    struct State {
        Registers regs;
        std::uint8_t stat = kNoInfo;
        Phase phase = Phase::Idle;
        bool master = false;
        bool bus_busy = false;
        bool reading = false;   // after SLA+R was acknowledged
        int addressed = kNone;  // the device that acknowledged its address
        Transfer xfer;
        Cycles step_start = 0;  // start of the current Start/RepStart/Stop
        Cycles step_high = 0;
        Cycles step_low = 0;
        bool pending = false;
        Clock::EventId pending_id = 0;
        Step pending_step = Step::StartEdge;
        // SDA held low by this block's stuck-line switch, and by devices by address.
        bool sda_stuck = false;
        std::bitset<128> sda_by_device;
        bool on_pins = true;  // the last START's lines reached the devices
        bool operator==(const State&) const = default;
    };
    // Throws while a holder that is not on the bus (a test bench) keeps SDA low.
    const State& state() const;
    // After the clock's restore: a pending step gets its closure back under its old id.
    void restore(const State& s);

private:
    Cycles to_model(std::uint32_t pclk_cycles) const;
    Cycles high_time();
    Cycles low_time();
    void schedule(Cycles dt, Step step);
    I2cDevice* addressed() const;
    int address_of(const void* holder) const;  // kNone for a holder not on the bus
    void run_pending();
    void cancel_pending();
    void emit(const I2cBusEvent& e);
    I2cBusEvent event(I2cBusEvent::Kind kind, Cycles time) const;
    void set_si(std::uint8_t code);
    void for_each_device(void (*fn)(I2cDevice&));
    I2cDevice* device_at(std::uint8_t address7);

    void evaluate();
    void try_start();
    void start_edge();
    void start_done();
    void si_cleared();
    void decide();
    void begin_stop();
    void stop_done();
    void begin_repeated_start();
    void repeated_start_edge();
    void repeated_start_done();
    void begin_byte(ByteKind kind);
    void byte_done();
    void line_changed(bool low);
    void bus_error(bool low);
    void drop_frame();
    void disable();

    Clock& clock_;
    Flags& flags_;
    std::map<std::uint8_t, I2cDevice*> devices_;
    std::vector<std::function<void(const I2cBusEvent&)>> observers_;
    std::set<const void*> sda_others_;  // holders not on the bus

    State s_;
};

}  // namespace sim

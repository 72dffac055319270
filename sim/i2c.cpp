/*
 * Runs the master side of an I2C block as a state machine driven by clock events. Register writes
 * change control bits and reach evaluate() or si_cleared(), bus steps are queued by schedule() and
 * carried out by run_pending(), and a finished START or byte ends in set_si(), which parks the
 * block until software clears SI. After that decide() picks the next step from STO, STA and the
 * last state code. SDA changes made by others enter through hold_sda_low() and line_changed(),
 * which can break a byte, announce a START or free the bus. The machine's state lives in s_, a
 * plain value that state() and restore() exchange whole, while holders that are not on the bus are
 * kept apart in sda_others_.
 */
#include "sim/i2c.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "sim/hex.hpp"

namespace sim {

I2c::I2c(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) {}

// Attaching a second device at the same address replaces the first in the map. Only the pointer is
// stored, so the device must outlive its use here.
void I2c::attach(std::uint8_t address7, I2cDevice& device) {
    devices_[address7 & 0x7F] = &device;
    device.bus_ = this;
}

void I2c::on_bus_event(std::function<void(const I2cBusEvent&)> observer) {
    observers_.push_back(std::move(observer));
}

// With the lines off the pins no device is found, so an address byte goes unacknowledged unless
// SDA is held low during the ninth pulse.
I2cDevice* I2c::device_at(std::uint8_t address7) {
    if (!s_.on_pins) return nullptr;
    auto it = devices_.find(address7);
    return it == devices_.end() ? nullptr : it->second;
}

// at() throws for an address without a device; byte_done() stores an address here only after
// device_at() has found its device.
I2cDevice* I2c::addressed() const {
    if (s_.addressed == kNone) return nullptr;
    return devices_.at(static_cast<std::uint8_t>(s_.addressed));
}

// Searches by pointer identity. The map is ordered, so a device attached at several addresses is
// reported at the lowest.
int I2c::address_of(const void* holder) const {
    for (const auto& [addr, dev] : devices_) {
        if (dev == holder) return addr;
    }
    return kNone;
}

const I2c::State& I2c::state() const {
    // These holders are known by pointer alone and have no bus address to stand for them in State,
    // so the snapshot is refused rather than silently losing a held line.
    if (!sda_others_.empty()) {
        throw std::logic_error("i2c snapshot: SDA held by something not on the bus");
    }
    return s_;
}

void I2c::restore(const State& s) {
    // The check runs before anything is assigned, so a throw leaves the current state untouched.
    for (std::size_t a = 0; a < s.sda_by_device.size(); ++a) {
        if (s.sda_by_device[a] && devices_.count(static_cast<std::uint8_t>(a)) == 0) {
            throw std::logic_error("i2c restore: no device at " + std::to_string(a));
        }
    }
    s_ = s;
    sda_others_.clear();
    if (s_.pending) clock_.rebind(s_.pending_id, [this] { run_pending(); });
}

void I2c::for_each_device(void (*fn)(I2cDevice&)) {
    if (!s_.on_pins) return;
    for (auto& [addr, dev] : devices_) fn(*dev);
}

// ---------------------------------------------------------------------------------------
// Registers

std::uint32_t I2c::read(std::uint32_t offset) {
    switch (offset) {
        case kConset:
            return s_.regs.con;
        case kStat:
            // s_.stat keeps its code after SI is cleared, because decide() still needs it; only
            // the register view changes to 0xF8.
            return (s_.regs.con & kSi) ? s_.stat : kNoInfo;
        case kDat:
            return s_.regs.dat;
        case kAdr0:
            return s_.regs.adr[0];
        case kSclh:
            return s_.regs.sclh;
        case kScll:
            return s_.regs.scll;
        case kConclr:
            flags_.raise("write-only-read", "i2c I2C0CONCLR");
            return 0;
        case kMmctrl:
            return s_.regs.mmctrl;
        case kDataBuffer:
            return s_.regs.dat;
        default:
            break;
    }
    // Offset 0x24 gives 1 + 4 / 4 = 2, so adr[2]; adr[0] has its own case since it is not
    // contiguous with the others.
    if (offset >= kAdr1 && offset <= kAdr3) return s_.regs.adr[1 + (offset - kAdr1) / 4];
    if (offset >= kMask0 && offset <= kMask3) return s_.regs.mask[(offset - kMask0) / 4];
    throw UnmappedAccess("i2c: no register at offset " + hex(offset, 2));
}

// Every register reads back state that only a write or an event changes; CONCLR is
// write-only.
bool I2c::quiet(std::uint32_t offset) const {
    return offset <= kMask3 && (offset & 3u) == 0 && offset != kConclr;
}

void I2c::write(std::uint32_t offset, std::uint32_t value) {
    // A write during reset is flagged and dropped; read() has no such check and still answers.
    if (held_in_reset && held_in_reset()) {
        flags_.raise("i2c-write-in-reset", "offset " + hex(offset, 2));
        return;
    }
    switch (offset) {
        case kConset:
            // SI is set by the hardware only.
            s_.regs.con |= value & (kAa | kSta | kSto | kI2en);
            evaluate();
            return;
        case kConclr: {
            // Only a real 1 to 0 change of SI lets the bus move on. With CON at 0x68, writing 0x28
            // clears STA and SI together and leaves 0x40, so decide() later finds no START
            // request.
            const bool si_was = s_.regs.con & kSi;
            s_.regs.con &= ~(value & (kAa | kSi | kSta | kI2en));
            if (value & kI2en) {
                disable();
            } else if (si_was && !(s_.regs.con & kSi)) {
                si_cleared();
            } else {
                evaluate();
            }
            return;
        }
        case kDat:
            // The write still takes effect in DAT, but the byte in flight was copied into
            // xfer.value when it began and does not change. A receive overwrites DAT when it
            // completes.
            if (s_.phase == Phase::Byte) flags_.raise("i2c-dat-write-while-busy");
            s_.regs.dat = value & 0xFF;
            return;
        case kAdr0:
            s_.regs.adr[0] = value & 0xFF;
            return;
        case kSclh:
            s_.regs.sclh = value & 0xFFFF;
            return;
        case kScll:
            s_.regs.scll = value & 0xFFFF;
            return;
        case kMmctrl:
            s_.regs.mmctrl = value & 0x7;
            return;
        case kStat:
        case kDataBuffer:
            flags_.raise("read-only-write", "i2c offset " + hex(offset, 2));
            return;
        default:
            break;
    }
    if (offset >= kAdr1 && offset <= kAdr3) {
        s_.regs.adr[1 + (offset - kAdr1) / 4] = value & 0xFF;
        return;
    }
    if (offset >= kMask0 && offset <= kMask3) {
        // Bit 0 is dropped and reads back as 0.
        s_.regs.mask[(offset - kMask0) / 4] = value & 0xFE;
        return;
    }
    throw UnmappedAccess("i2c: no register at offset " + hex(offset, 2));
}

// ---------------------------------------------------------------------------------------
// Time

Cycles I2c::to_model(std::uint32_t pclk_cycles) const {
    std::uint64_t hz = pclk_hz ? pclk_hz() : kCoreHz;
    // A clock reported as 0 Hz would otherwise divide by zero below.
    if (hz == 0) hz = kCoreHz;
    // Rounds up, so a bus time never comes out shorter than programmed. At a 48 MHz block clock
    // and a 72 MHz model clock, 5 cycles are 7.5 model cycles and become 8. The product is widened
    // to 64 bits because SCLH times the clock rate overflows 32.
    return (static_cast<std::uint64_t>(pclk_cycles) * kCoreHz + hz - 1) / hz;
}

// Too small a setting is flagged on each use and replaced by the minimum for timing, while the
// register keeps what software wrote.
Cycles I2c::high_time() {
    if (s_.regs.sclh < kMinSclCycles)
        flags_.raise("i2c-scl-time-below-4", "SCLH " + std::to_string(s_.regs.sclh));
    return to_model(s_.regs.sclh < kMinSclCycles ? kMinSclCycles : s_.regs.sclh);
}

Cycles I2c::low_time() {
    if (s_.regs.scll < kMinSclCycles)
        flags_.raise("i2c-scl-time-below-4", "SCLL " + std::to_string(s_.regs.scll));
    return to_model(s_.regs.scll < kMinSclCycles ? kMinSclCycles : s_.regs.scll);
}

// There is one slot for a pending step, so a new step replaces any earlier one.
void I2c::schedule(Cycles dt, Step step) {
    cancel_pending();
    s_.pending = true;
    s_.pending_step = step;
    s_.pending_id = clock_.schedule_in(dt, [this] { run_pending(); });
}

// The enum value indexes the table, so the entries must stay in the order of Step.
void I2c::run_pending() {
    // By Step.
    static constexpr void (I2c::*kSteps[])() = {
        &I2c::start_edge,          &I2c::start_done,          &I2c::decide,    &I2c::stop_done,
        &I2c::repeated_start_edge, &I2c::repeated_start_done, &I2c::byte_done,
    };
    // Cleared before the call, since the step may schedule its successor or reach try_start(),
    // which refuses to act while something is pending.
    s_.pending = false;
    (this->*kSteps[static_cast<std::size_t>(s_.pending_step)])();
}

void I2c::cancel_pending() {
    if (s_.pending) clock_.cancel(s_.pending_id);
    s_.pending = false;
}

void I2c::emit(const I2cBusEvent& e) {
    for (auto& fn : observers_) fn(e);
}

// The end time is the current time, so call this when the step finishes or breaks off. The SCL
// times are those saved when the step began, not the registers' present contents.
I2cBusEvent I2c::event(I2cBusEvent::Kind kind, Cycles time) const {
    I2cBusEvent e;
    e.kind = kind;
    e.time = time;
    e.end = clock_.now();
    e.scl_high = s_.step_high;
    e.scl_low = s_.step_low;
    return e;
}

// Schedules nothing: the machine rests in Held until a write to CONCLR clears SI or disables the
// block.
void I2c::set_si(std::uint8_t code) {
    s_.stat = code;
    s_.regs.con |= kSi;
    s_.phase = Phase::Held;
}

// ---------------------------------------------------------------------------------------
// The master state machine

// Acts on control bits outside a transfer: a requested START, a STO that has no frame to
// end (outside master mode it only puts the block's own state right, nothing goes on the
// bus), and a START request withdrawn while waiting for the bus.
void I2c::evaluate() {
    if (!(s_.regs.con & kI2en)) return;
    switch (s_.phase) {
        case Phase::Idle:
        case Phase::WaitBus:
            if (s_.regs.con & kSto) s_.regs.con &= ~kSto;
            if (s_.regs.con & kSta) {
                s_.phase = Phase::WaitBus;
                try_start();
            } else {
                s_.phase = Phase::Idle;
            }
            return;
        case Phase::Stalled:
            // SCL's low time has already run out here, so decide() can act at once.
            if (s_.regs.con & (kSta | kSto)) decide();
            return;
        // In the other phases the bits just stay in CON, and the step that is running looks at
        // them when it ends.
        default:
            return;
    }
}

// Safe to call on any change: it does nothing unless a START is wanted, no step is queued and the
// bus is free.
void I2c::try_start() {
    if (s_.phase != Phase::WaitBus || s_.pending || bus_busy()) return;
    // The bus has been free for at least one high time when SDA falls.
    s_.step_high = high_time();
    s_.step_low = low_time();
    s_.phase = Phase::StartEdge;
    schedule(s_.step_high, Step::StartEdge);
}

void I2c::start_edge() {
    // STA or the bus may have changed during the wait. A withdrawn request returns to Idle, a busy
    // bus to WaitBus.
    if (!(s_.regs.con & kSta) || bus_busy()) {
        s_.phase = (s_.regs.con & kSta) ? Phase::WaitBus : Phase::Idle;
        return;
    }
    s_.bus_busy = true;
    s_.step_start = clock_.now();
    // Sampled before the devices are told, because for_each_device() depends on it; the answer
    // then holds until the next START this block drives.
    s_.on_pins = !lines_on_pins || lines_on_pins();
    for_each_device([](I2cDevice& d) { d.on_start(false); });
    s_.phase = Phase::StartHold;
    schedule(s_.step_high, Step::StartDone);
}

void I2c::start_done() {
    s_.master = true;
    s_.reading = false;
    s_.addressed = kNone;
    emit(event(I2cBusEvent::Kind::Start, s_.step_start));
    set_si(0x08);
}

// Also taken when the block is no longer master: decide() then finishes the clean-up after the low
// time.
void I2c::si_cleared() {
    if (s_.phase != Phase::Held) return;
    s_.phase = Phase::LowTime;
    schedule(low_time(), Step::Decide);
}

// The end of SCL's low time after SI was cleared: what the bits say now decides.
void I2c::decide() {
    if (!(s_.regs.con & kI2en)) {
        s_.phase = Phase::Idle;
        return;
    }
    if (!s_.master) {
        // After lost arbitration or a bus error the block has let go of the bus.
        s_.regs.con &= ~kSto;
        s_.stat = kNoInfo;
        s_.phase = Phase::Idle;
        // If STA is still set, this queues a fresh START for when the bus is free, which is how a
        // lost frame gets retried.
        evaluate();
        return;
    }
    // STO is tested before STA. With both set, the STOP goes out first, stop_done() clears STO
    // alone, and its evaluate() then finds STA and starts a new frame.
    if (s_.regs.con & kSto) return begin_stop();
    // STA comes before the state code: if software leaves it set after 0x08, the block sends a
    // repeated START instead of the address.
    if (s_.regs.con & kSta) return begin_repeated_start();
    switch (s_.stat) {
        case 0x08:
        case 0x10:
            return begin_byte(ByteKind::Address);
        case 0x18:
        case 0x20:
        case 0x28:
        case 0x30:
            return begin_byte(ByteKind::TxData);
        case 0x40:
        case 0x50:
            return begin_byte(ByteKind::RxData);
        default:
            // 0x48 and 0x58: nothing more to read; only a START or a STOP may follow.
            if (s_.phase != Phase::Stalled)
                flags_.raise("i2c-undefined-action", "state " + hex(s_.stat, 2));
            s_.phase = Phase::Stalled;
            return;
    }
}

void I2c::begin_stop() {
    s_.step_high = high_time();
    s_.step_low = low_time();
    s_.step_start = clock_.now();
    s_.phase = Phase::Stopping;
    schedule(s_.step_high, Step::StopDone);
}

void I2c::stop_done() {
    s_.regs.con &= ~kSto;
    s_.master = false;
    s_.reading = false;
    s_.addressed = kNone;
    // SDA cannot rise while someone holds it low: the STOP never shows on the bus.
    const bool seen = !sda_low();
    I2cBusEvent e = event(I2cBusEvent::Kind::Stop, s_.step_start);
    e.broken = !seen;
    // If SDA is still held, bus_busy stays set and no device hears a STOP. When the last holder
    // lets go, line_changed() sees SDA rise, clears bus_busy, reports the STOP and tries any
    // waiting START.
    if (seen) {
        s_.bus_busy = false;
        for_each_device([](I2cDevice& d) { d.on_stop(); });
    }
    emit(e);
    s_.stat = kNoInfo;
    s_.phase = Phase::Idle;
    evaluate();
}

void I2c::begin_repeated_start() {
    s_.step_high = high_time();
    s_.step_low = low_time();
    s_.step_start = clock_.now();
    if (sda_low()) {
        // SDA has to be high when SCL rises; a line held low takes the bus away.
        s_.master = false;
        drop_frame();
        set_si(0x38);
        return;
    }
    s_.phase = Phase::RepStart;
    // Two high times follow: SDA stays high for the first and low for the second. With H = 10, a
    // step begun at 100 has its edge at 110 and ends at 120.
    schedule(s_.step_high, Step::RepeatedStartEdge);
}

void I2c::repeated_start_edge() {
    s_.on_pins = !lines_on_pins || lines_on_pins();
    for_each_device([](I2cDevice& d) { d.on_start(true); });
    schedule(s_.step_high, Step::RepeatedStartDone);
}

void I2c::repeated_start_done() {
    s_.reading = false;
    // The device addressed before must acknowledge again to stay selected.
    s_.addressed = kNone;
    emit(event(I2cBusEvent::Kind::RepeatedStart, s_.step_start));
    set_si(0x10);
}

void I2c::begin_byte(ByteKind kind) {
    s_.xfer = Transfer{};
    s_.xfer.kind = kind;
    s_.xfer.start = clock_.now();
    s_.xfer.high = high_time();
    s_.xfer.low = low_time();
    s_.step_high = s_.xfer.high;
    s_.step_low = s_.xfer.low;
    // Assumes the present SDA level for all nine pulses; line_changed() rewrites the later ones if
    // it changes in between.
    for (bool& f : s_.xfer.forced) f = sda_low();
    if (kind == ByteKind::RxData) {
        I2cDevice* dev = addressed();
        // The device supplies its byte at the start of the transfer. With nobody driving the line,
        // a read gives all ones.
        s_.xfer.value = (dev && s_.reading) ? dev->on_read() : 0xFF;
    } else {
        s_.xfer.value = s_.regs.dat;
    }
    s_.phase = Phase::Byte;
    // Nine high times and the eight low times between them: with H = L = 4 that is 36 + 32 = 68
    // cycles. The low time after the ninth pulse is counted by si_cleared().
    schedule(9 * s_.xfer.high + 8 * s_.xfer.low, Step::ByteDone);
}

void I2c::byte_done() {
    std::uint8_t forced_mask = 0;
    for (int i = 0; i < 8; ++i) {
        if (s_.xfer.forced[i]) forced_mask |= static_cast<std::uint8_t>(0x80 >> i);
    }
    // A held line can only turn ones into zeros. If 0xA5 is sent with SDA held in pulse 0, the
    // mask is 0x80 and the wire shows 0x25; held in pulse 1, where the bit is 0 anyway, nothing
    // changes.
    const std::uint8_t wire = s_.xfer.value & ~forced_mask;
    const bool ack_bit_low = s_.xfer.forced[8];

    I2cBusEvent e = event(I2cBusEvent::Kind::Byte, s_.xfer.start);
    e.value = wire;
    e.address = s_.xfer.kind == ByteKind::Address;
    e.read = s_.xfer.kind == ByteKind::RxData;

    // A master that sends a 1 and sees a 0 has lost the bus to whoever pulls SDA low.
    if (s_.xfer.kind != ByteKind::RxData && wire != s_.xfer.value) {
        s_.master = false;
        e.ack = ack_bit_low;
        for_each_device([](I2cDevice& d) { d.on_abort(); });
        s_.addressed = kNone;
        emit(e);
        set_si(0x38);
        return;
    }

    switch (s_.xfer.kind) {
        case ByteKind::Address: {
            const bool read = wire & 1;
            I2cDevice* dev = device_at(wire >> 1);
            const bool dev_ack = dev != nullptr && dev->on_address(read);
            // Kept apart from e.ack: a line held low in the ninth pulse looks like an acknowledge
            // to the master, yet no device is selected, so later reads give 0xFF.
            s_.addressed = dev_ack ? int(wire >> 1) : kNone;
            s_.reading = read && dev_ack;
            e.ack = dev_ack || ack_bit_low;
            emit(e);
            // For 0x91 the address is 0x48 with the read bit set: an acknowledge gives 0x40, none
            // gives 0x48. The code chosen here steers the next decide().
            set_si(read ? (e.ack ? 0x40 : 0x48) : (e.ack ? 0x18 : 0x20));
            return;
        }
        case ByteKind::TxData: {
            I2cDevice* dev = addressed();
            const bool dev_ack = dev != nullptr && !s_.reading && dev->on_write(wire);
            e.ack = dev_ack || ack_bit_low;
            emit(e);
            set_si(e.ack ? 0x28 : 0x30);
            return;
        }
        case ByteKind::RxData: {
            // AA is the master's answer, driven in the ninth clock.
            const bool ack = s_.regs.con & kAa;
            // The device hears the level of the wire, whereas the state code below follows AA
            // alone.
            if (I2cDevice* dev = addressed()) dev->on_master_ack(ack || ack_bit_low);
            s_.regs.dat = wire;
            e.ack = ack || ack_bit_low;
            emit(e);
            set_si(ack ? 0x50 : 0x58);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Faults and resets

void I2c::hold_sda_low(const void* holder, bool low) {
    // Compares the combined level before and after, so a second holder joining, or one of two
    // letting go, causes no bus activity.
    const bool was = sda_low();
    if (holder == this) {
        s_.sda_stuck = low;
    } else if (const int a = address_of(holder); a != kNone) {
        s_.sda_by_device[static_cast<std::size_t>(a)] = low;
    } else if (low) {
        sda_others_.insert(holder);
    } else {
        sda_others_.erase(holder);
    }
    if (sda_low() != was) {
        line_changed(sda_low());
        // Called last, when the state machine has already reacted to the new level.
        if (on_sda_hold) on_sda_hold();
    }
}

void I2c::line_changed(bool low) {
    const Cycles now = clock_.now();
    switch (s_.phase) {
        case Phase::Byte: {
            const Cycles period = s_.xfer.high + s_.xfer.low;
            const Cycles dt = now - s_.xfer.start;
            const Cycles pulse = dt / period;
            // With H = L = 4 the period is 8. A change 13 cycles in is in pulse 1 with remainder
            // 5, so SCL is low and pulses 2 to 8 take the new level; at 10 cycles the remainder is
            // 2, SCL is high and the frame breaks.
            if (dt % period < s_.xfer.high) {
                // SDA moving while SCL is high is a START or STOP inside the frame.
                bus_error(low);
                return;
            }
            for (Cycles i = pulse + 1; i < 9; ++i) s_.xfer.forced[i] = low;
            return;
        }
        case Phase::StartEdge:
            // Someone else's START got there first.
            if (low) {
                cancel_pending();
                s_.bus_busy = true;
                for_each_device([](I2cDevice& d) { d.on_start(false); });
                s_.phase = (s_.regs.con & kSta) ? Phase::WaitBus : Phase::Idle;
            }
            return;
        case Phase::Idle:
        case Phase::WaitBus:
            break;
        case Phase::Held:
        case Phase::LowTime:
            // The master holds SCL low: no condition on the bus, unless it has let go.
            if (s_.master) return;
            break;
        // A STOP in progress needs nothing here, as stop_done() looks at SDA itself.
        default:
            return;
    }
    // SCL is high: SDA falling is a START, rising a STOP.
    if (low) {
        s_.bus_busy = true;
        for_each_device([](I2cDevice& d) { d.on_start(false); });
    } else {
        s_.bus_busy = false;
        for_each_device([](I2cDevice& d) { d.on_stop(); });
        try_start();
    }
}

void I2c::bus_error(bool low) {
    // Without this the queued byte_done() would still complete the broken byte.
    cancel_pending();
    I2cBusEvent e = event(I2cBusEvent::Kind::Byte, s_.xfer.start);
    e.value = s_.xfer.value;
    e.address = s_.xfer.kind == ByteKind::Address;
    e.read = s_.xfer.kind == ByteKind::RxData;
    e.broken = true;
    emit(e);
    s_.master = false;
    drop_frame();
    // An illegal START leaves the bus busy; an illegal STOP frees it.
    s_.bus_busy = low;
    set_si(0x00);
}

// Leaves master and bus_busy alone; each caller sets those to suit its own case.
void I2c::drop_frame() {
    for_each_device([](I2cDevice& d) { d.on_abort(); });
    s_.addressed = kNone;
    s_.reading = false;
}

void I2c::disable() {
    // Worked out first, because the lines below clear the very fields it tests.
    const bool in_frame = s_.master || s_.phase == Phase::Byte;
    if (s_.phase == Phase::Byte) {
        I2cBusEvent e = event(I2cBusEvent::Kind::Byte, s_.xfer.start);
        e.value = s_.xfer.value;
        e.broken = true;
        emit(e);
    }
    cancel_pending();
    if (in_frame) drop_frame();
    s_.master = false;
    // STA and AA survive a disable, so STA can take effect once I2EN is set again; reset() clears
    // them too.
    s_.regs.con &= ~(kSi | kSto);
    s_.stat = kNoInfo;
    s_.phase = Phase::Idle;
    // The master let go of both lines.
    s_.bus_busy = false;
}

void I2c::reset() {
    // Must come before the registers are replaced, so that the broken frame is reported and the
    // queued step cancelled. Held SDA lines are not part of the registers and stay held.
    disable();
    s_.regs = Registers{};
}

}  // namespace sim

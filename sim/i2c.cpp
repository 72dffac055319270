/*
 * Models an I2C master as a chain of timed steps on the clock. Control bits written by software
 * request a start; a start or a byte ends in set_si(), which stores a status code and parks the
 * block in Held until software clears SI. After one more low time decide() looks at the control
 * bits and the last status and picks a stop, a repeated start or the next byte. At most one step
 * is pending at a time. Devices are called at the matching points on the bus, and changes of SDA
 * from outside come in through line_changed(), which may break into a running step.
 */
#include "sim/i2c.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

I2c::I2c(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) {}

void I2c::attach(std::uint8_t address7, I2cDevice& device) {
    // A second device attached at the same address takes the place of the first. Only the pointer
    // is kept, so the device must outlive its use here.
    devices_[address7 & 0x7F] = &device;
    device.bus_ = this;
}

void I2c::on_bus_event(std::function<void(const I2cBusEvent&)> observer) {
    observers_.push_back(std::move(observer));
}

I2cDevice* I2c::device_at(std::uint8_t address7) {
    auto it = devices_.find(address7);
    return it == devices_.end() ? nullptr : it->second;
}

void I2c::for_each_device(void (*fn)(I2cDevice&)) {
    for (auto& [addr, dev] : devices_) fn(*dev);
}

// ---------------------------------------------------------------------------------------
// Registers

std::uint32_t I2c::read(std::uint32_t offset) {
    switch (offset) {
        case kConset:
            return con_;
        case kStat:
            // Software sees a code only while SI is set. stat_ itself keeps the last code, because
            // decide() needs it after SI has been cleared.
            return (con_ & kSi) ? stat_ : kNoInfo;
        case kDat:
            return dat_;
        case kAdr0:
            return adr_[0];
        case kSclh:
            return sclh_;
        case kScll:
            return scll_;
        case kConclr:
            flags_.raise("write-only-read", "i2c I2C0CONCLR");
            return 0;
        case kMmctrl:
            return mmctrl_;
        case kDataBuffer:
            return dat_;
        default:
            break;
    }
    // The three registers lie one word apart and fill entries 1 to 3, after ADR0: offset kAdr1 + 4
    // gives index 2.
    if (offset >= kAdr1 && offset <= kAdr3) return adr_[1 + (offset - kAdr1) / 4];
    if (offset >= kMask0 && offset <= kMask3) return mask_[(offset - kMask0) / 4];
    throw UnmappedAccess("i2c: no register at offset " + hex(offset, 2));
}

// Every register reads back state that only a write or an event changes; CONCLR is
// write-only.
bool I2c::quiet(std::uint32_t offset) const {
    return offset <= kMask3 && (offset & 3u) == 0 && offset != kConclr;
}

void I2c::write(std::uint32_t offset, std::uint32_t value) {
    if (held_in_reset && held_in_reset()) {
        flags_.raise("i2c-write-in-reset", "offset " + hex(offset, 2));
        return;
    }
    switch (offset) {
        case kConset:
            // SI is set by the hardware only.
            con_ |= value & (kAa | kSta | kSto | kI2en);
            evaluate();
            return;
        case kConclr: {
            const bool si_was = con_ & kSi;
            // STO is not in the mask, so clearing bits here cannot withdraw a stop already asked
            // for.
            con_ &= ~(value & (kAa | kSi | kSta | kI2en));
            // Disabling wins over other bits in the same write. Otherwise only SI going from set
            // to clear moves the transfer on, and evaluate() picks up the rest, such as a
            // withdrawn STA.
            if (value & kI2en) {
                disable();
            } else if (si_was && !(con_ & kSi)) {
                si_cleared();
            } else {
                evaluate();
            }
            return;
        }
        case kDat:
            // begin_byte() took its own copy of the byte, so a write now does not alter what is on
            // the wire; at the end of a receive it is overwritten.
            if (phase_ == Phase::Byte) flags_.raise("i2c-dat-write-while-busy");
            dat_ = value & 0xFF;
            return;
        case kAdr0:
            adr_[0] = value & 0xFF;
            return;
        case kSclh:
            sclh_ = value & 0xFFFF;
            return;
        case kScll:
            scll_ = value & 0xFFFF;
            return;
        case kMmctrl:
            mmctrl_ = value & 0x7;
            return;
        case kStat:
        case kDataBuffer:
            flags_.raise("read-only-write", "i2c offset " + hex(offset, 2));
            return;
        default:
            break;
    }
    if (offset >= kAdr1 && offset <= kAdr3) {
        adr_[1 + (offset - kAdr1) / 4] = value & 0xFF;
        return;
    }
    if (offset >= kMask0 && offset <= kMask3) {
        mask_[(offset - kMask0) / 4] = value & 0xFE;
        return;
    }
    throw UnmappedAccess("i2c: no register at offset " + hex(offset, 2));
}

// ---------------------------------------------------------------------------------------
// Time

Cycles I2c::to_model(std::uint32_t pclk_cycles) const {
    // Rounds up, so a non-zero count never becomes a zero delay: 5 cycles at 32 MHz are 11.25 core
    // cycles and give 12. A missing or zero rate counts as the core clock.
    std::uint64_t hz = pclk_hz ? pclk_hz() : kCoreHz;
    if (hz == 0) hz = kCoreHz;
    return (static_cast<std::uint64_t>(pclk_cycles) * kCoreHz + hz - 1) / hz;
}

Cycles I2c::high_time() {
    // Too small a setting is flagged each time it is used and the minimum applies instead, while
    // the register still reads back what was written.
    if (sclh_ < kMinSclCycles)
        flags_.raise("i2c-scl-time-below-4", "SCLH " + std::to_string(sclh_));
    return to_model(sclh_ < kMinSclCycles ? kMinSclCycles : sclh_);
}

Cycles I2c::low_time() {
    if (scll_ < kMinSclCycles)
        flags_.raise("i2c-scl-time-below-4", "SCLL " + std::to_string(scll_));
    return to_model(scll_ < kMinSclCycles ? kMinSclCycles : scll_);
}

void I2c::schedule(Cycles dt, void (I2c::*step)()) {
    // Replacing the earlier step keeps two steps from ever driving the same transfer.
    cancel_pending();
    pending_ = true;
    pending_step_ = step;
    pending_id_ = clock_.schedule_in(dt, [this] { run_pending(); });
}

void I2c::run_pending() {
    // Cleared before the step runs: the step may schedule its successor, whose mark would be lost
    // if this came after, and try_start() refuses to act while it is set.
    pending_ = false;
    (this->*pending_step_)();
}

void I2c::cancel_pending() {
    if (pending_) clock_.cancel(pending_id_);
    pending_ = false;
}

void I2c::emit(const I2cBusEvent& e) {
    for (auto& fn : observers_) fn(e);
}

I2cBusEvent I2c::event(I2cBusEvent::Kind kind, Cycles time) const {
    I2cBusEvent e;
    e.kind = kind;
    e.time = time;
    // The end is the present time, so this is to be called when the condition or byte is over. The
    // SCL times are those saved when the step began, whatever the registers hold by now.
    e.end = clock_.now();
    e.scl_high = step_high_;
    e.scl_low = step_low_;
    return e;
}

void I2c::set_si(std::uint8_t code) {
    stat_ = code;
    con_ |= kSi;
    // SI and Held are set together, and si_cleared() acts only in Held.
    phase_ = Phase::Held;
}

// ---------------------------------------------------------------------------------------
// The master state machine

// Acts on control bits outside a transfer: a requested START, a STO that has no frame to
// end (outside master mode it only puts the block's own state right, nothing goes on the
// bus), and a START request withdrawn while waiting for the bus.
void I2c::evaluate() {
    if (!(con_ & kI2en)) return;
    switch (phase_) {
        case Phase::Idle:
        case Phase::WaitBus:
            if (con_ & kSto) con_ &= ~kSto;
            if (con_ & kSta) {
                phase_ = Phase::WaitBus;
                try_start();
            } else {
                phase_ = Phase::Idle;
            }
            return;
        case Phase::Stalled:
            // A stalled block has already waited out its low time, so a new request acts at once.
            if (con_ & (kSta | kSto)) decide();
            return;
        default:
            return;
    }
}

void I2c::try_start() {
    // When the bus is busy the phase stays at WaitBus, and the release of SDA in line_changed()
    // tries again.
    if (phase_ != Phase::WaitBus || pending_ || bus_busy()) return;
    // The bus has been free for at least one high time when SDA falls.
    step_high_ = high_time();
    step_low_ = low_time();
    phase_ = Phase::StartEdge;
    schedule(step_high_, &I2c::start_edge);
}

void I2c::start_edge() {
    // Asked once more after the wait, because evaluate() ignores a STA cleared during StartEdge;
    // this is where the withdrawal takes effect.
    if (!(con_ & kSta) || bus_busy()) {
        phase_ = (con_ & kSta) ? Phase::WaitBus : Phase::Idle;
        return;
    }
    bus_busy_ = true;
    step_start_ = clock_.now();
    for_each_device([](I2cDevice& d) { d.on_start(false); });
    phase_ = Phase::StartHold;
    schedule(step_high_, &I2c::start_done);
}

void I2c::start_done() {
    // Stays true across repeated starts until a stop, lost arbitration, a bus error or disable()
    // clears it.
    master_ = true;
    reading_ = false;
    addressed_ = nullptr;
    emit(event(I2cBusEvent::Kind::Start, step_start_));
    set_si(0x08);
}

void I2c::si_cleared() {
    if (phase_ != Phase::Held) return;
    phase_ = Phase::LowTime;
    schedule(low_time(), &I2c::decide);
}

// The end of SCL's low time after SI was cleared: what the bits say now decides.
void I2c::decide() {
    if (!(con_ & kI2en)) {
        phase_ = Phase::Idle;
        return;
    }
    if (!master_) {
        // After lost arbitration or a bus error the block has let go of the bus.
        con_ &= ~kSto;
        stat_ = kNoInfo;
        phase_ = Phase::Idle;
        evaluate();
        return;
    }
    // STO goes before STA. With both set the stop runs first, STA stays set, and evaluate() in
    // stop_done() then asks for a new start.
    if (con_ & kSto) return begin_stop();
    if (con_ & kSta) return begin_repeated_start();
    switch (stat_) {
        case 0x08:
        case 0x10:
            return begin_byte(ByteKind::Address);
        case 0x18:
        // 0x20 and 0x30 report a missing acknowledge, yet another data byte may still be sent.
        // After a refused address no device receives it, since addressed_ is null.
        case 0x20:
        case 0x28:
        case 0x30:
            return begin_byte(ByteKind::TxData);
        case 0x40:
        case 0x50:
            return begin_byte(ByteKind::RxData);
        default:
            // 0x48 and 0x58: nothing more to read; only a START or a STOP may follow.
            if (phase_ != Phase::Stalled)
                flags_.raise("i2c-undefined-action", "state " + hex(stat_, 2));
            phase_ = Phase::Stalled;
            return;
    }
}

void I2c::begin_stop() {
    step_high_ = high_time();
    step_low_ = low_time();
    step_start_ = clock_.now();
    phase_ = Phase::Stopping;
    schedule(step_high_, &I2c::stop_done);
}

void I2c::stop_done() {
    con_ &= ~kSto;
    master_ = false;
    reading_ = false;
    addressed_ = nullptr;
    // SDA cannot rise while someone holds it low: the STOP never shows on the bus.
    const bool seen = !sda_low();
    I2cBusEvent e = event(I2cBusEvent::Kind::Stop, step_start_);
    e.broken = !seen;
    // If the stop is not seen, bus_busy_ stays set and the devices hear nothing; when SDA is let
    // go later, line_changed() delivers the stop to them.
    if (seen) {
        bus_busy_ = false;
        for_each_device([](I2cDevice& d) { d.on_stop(); });
    }
    emit(e);
    stat_ = kNoInfo;
    phase_ = Phase::Idle;
    evaluate();
}

void I2c::begin_repeated_start() {
    step_high_ = high_time();
    step_low_ = low_time();
    step_start_ = clock_.now();
    if (sda_low()) {
        // SDA has to be high when SCL rises; a line held low takes the bus away.
        master_ = false;
        drop_frame();
        // STA is still set, so once SI is cleared decide() finds master_ false and evaluate() asks
        // for a fresh start.
        set_si(0x38);
        return;
    }
    phase_ = Phase::RepStart;
    schedule(step_high_, &I2c::repeated_start_edge);
}

void I2c::repeated_start_edge() {
    for_each_device([](I2cDevice& d) { d.on_start(true); });
    // The first high time came before SDA fell, this one is the hold after it; the phase stays
    // RepStart through both.
    schedule(step_high_, &I2c::repeated_start_done);
}

void I2c::repeated_start_done() {
    reading_ = false;
    addressed_ = nullptr;
    emit(event(I2cBusEvent::Kind::RepeatedStart, step_start_));
    set_si(0x10);
}

void I2c::begin_byte(ByteKind kind) {
    xfer_ = Transfer{};
    xfer_.kind = kind;
    xfer_.start = clock_.now();
    xfer_.high = high_time();
    xfer_.low = low_time();
    step_high_ = xfer_.high;
    step_low_ = xfer_.low;
    // One entry per clock pulse, the acknowledge last, filled from the line as it is now.
    // line_changed() rewrites the entries still to come if the line moves.
    for (bool& f : xfer_.forced) f = sda_low();
    if (kind == ByteKind::RxData) {
        // The device hands over its byte, and may move its own address on, before the first bit is
        // clocked. With no device answering, the released line reads 0xFF.
        xfer_.value = (addressed_ && reading_) ? addressed_->on_read() : 0xFF;
    } else {
        xfer_.value = dat_;
    }
    phase_ = Phase::Byte;
    // The low time before the first bit has already passed in LowTime, so nine pulses need only
    // eight low times between them: with 24 cycles for each, 17 * 24 = 408.
    schedule(9 * xfer_.high + 8 * xfer_.low, &I2c::byte_done);
}

void I2c::byte_done() {
    std::uint8_t forced_mask = 0;
    for (int i = 0; i < 8; ++i) {
        // The highest bit goes first, so entry 0 stands for bit 7. With entries 0 and 1 forced the
        // mask is 0xC0, and 0xA0 shows on the wire as 0x20.
        if (xfer_.forced[i]) forced_mask |= static_cast<std::uint8_t>(0x80 >> i);
    }
    // A forced bit that was 0 anyway makes no difference: 0x50 with bit 7 forced stays 0x50, and
    // the master keeps the bus.
    const std::uint8_t wire = xfer_.value & ~forced_mask;
    const bool ack_bit_low = xfer_.forced[8];

    I2cBusEvent e = event(I2cBusEvent::Kind::Byte, xfer_.start);
    e.value = wire;
    e.address = xfer_.kind == ByteKind::Address;
    e.read = xfer_.kind == ByteKind::RxData;

    // A master that sends a 1 and sees a 0 has lost the bus to whoever pulls SDA low.
    if (xfer_.kind != ByteKind::RxData && wire != xfer_.value) {
        master_ = false;
        e.ack = ack_bit_low;
        for_each_device([](I2cDevice& d) { d.on_abort(); });
        addressed_ = nullptr;
        emit(e);
        set_si(0x38);
        return;
    }

    switch (xfer_.kind) {
        case ByteKind::Address: {
            // Bit 0 is the direction and the upper seven bits the address: 0xA1 is a read from
            // device 0x50.
            const bool read = wire & 1;
            I2cDevice* dev = device_at(wire >> 1);
            const bool dev_ack = dev != nullptr && dev->on_address(read);
            addressed_ = dev_ack ? dev : nullptr;
            reading_ = read && dev_ack;
            // A line held low in the ninth clock looks like an acknowledge. The status then
            // reports one while addressed_ is null, so later reads give 0xFF and written bytes
            // reach no device.
            e.ack = dev_ack || ack_bit_low;
            emit(e);
            set_si(read ? (e.ack ? 0x40 : 0x48) : (e.ack ? 0x18 : 0x20));
            return;
        }
        case ByteKind::TxData: {
            const bool dev_ack = addressed_ != nullptr && !reading_ && addressed_->on_write(wire);
            e.ack = dev_ack || ack_bit_low;
            emit(e);
            set_si(e.ack ? 0x28 : 0x30);
            return;
        }
        case ByteKind::RxData: {
            // AA is the master's answer, driven in the ninth clock.
            const bool ack = con_ & kAa;
            // The device hears the level on the line, while the status follows AA alone: with AA
            // clear and SDA held low it is told of an acknowledge, yet the code is 0x58.
            if (addressed_) addressed_->on_master_ack(ack || ack_bit_low);
            dat_ = wire;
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
    const bool was = sda_low();
    if (low) {
        sda_holders_.insert(holder);
    } else {
        sda_holders_.erase(holder);
    }
    // Only a change of the line's level counts, not each holder that joins or leaves.
    if (sda_low() != was) line_changed(sda_low());
}

void I2c::line_changed(bool low) {
    const Cycles now = clock_.now();
    switch (phase_) {
        case Phase::Byte: {
            const Cycles period = xfer_.high + xfer_.low;
            const Cycles dt = now - xfer_.start;
            // Finds the pulse and the place within it. With 24 cycles high and 24 low, 100 cycles
            // in is 4 into pulse 2, where SCL is high; 130 is 34 into it, where SCL is low, so
            // entries 3 to 8 take the new level.
            const Cycles pulse = dt / period;
            if (dt % period < xfer_.high) {
                // SDA moving while SCL is high is a START or STOP inside the frame.
                bus_error(low);
                return;
            }
            for (Cycles i = pulse + 1; i < 9; ++i) xfer_.forced[i] = low;
            return;
        }
        case Phase::StartEdge:
            // Someone else's START got there first.
            if (low) {
                cancel_pending();
                bus_busy_ = true;
                for_each_device([](I2cDevice& d) { d.on_start(false); });
                // A start still wanted goes back to waiting until the line is let go.
                phase_ = (con_ & kSta) ? Phase::WaitBus : Phase::Idle;
            }
            return;
        case Phase::Idle:
        case Phase::WaitBus:
            break;
        case Phase::Held:
        case Phase::LowTime:
            // The master holds SCL low: no condition on the bus, unless it has let go.
            if (master_) return;
            break;
        // The remaining phases do not act on the change here; stop_done(), for one, samples the
        // line itself when its time is up.
        default:
            return;
    }
    // SCL is high: SDA falling is a START, rising a STOP.
    if (low) {
        bus_busy_ = true;
        for_each_device([](I2cDevice& d) { d.on_start(false); });
    } else {
        bus_busy_ = false;
        for_each_device([](I2cDevice& d) { d.on_stop(); });
        // Has an effect only in WaitBus, where a requested start was held up by the busy bus.
        try_start();
    }
}

void I2c::bus_error(bool low) {
    // Without this byte_done() would still run and report the broken byte a second time.
    cancel_pending();
    I2cBusEvent e = event(I2cBusEvent::Kind::Byte, xfer_.start);
    e.value = xfer_.value;
    e.address = xfer_.kind == ByteKind::Address;
    e.read = xfer_.kind == ByteKind::RxData;
    e.broken = true;
    emit(e);
    master_ = false;
    drop_frame();
    // An illegal START leaves the bus busy; an illegal STOP frees it.
    bus_busy_ = low;
    // Held with master_ false: line_changed() goes on following starts and stops, and clearing SI
    // leads decide() back to Idle.
    set_si(0x00);
}

void I2c::drop_frame() {
    // Callers clear master_ themselves; this only ends the frame for the devices and forgets which
    // one was addressed.
    for_each_device([](I2cDevice& d) { d.on_abort(); });
    addressed_ = nullptr;
    reading_ = false;
}

void I2c::disable() {
    // Worked out before phase_ and master_ are reset below, as the devices need to be told only of
    // a frame that was under way.
    const bool in_frame = master_ || phase_ == Phase::Byte;
    if (phase_ == Phase::Byte) {
        I2cBusEvent e = event(I2cBusEvent::Kind::Byte, xfer_.start);
        e.value = xfer_.value;
        e.broken = true;
        emit(e);
    }
    cancel_pending();
    if (in_frame) drop_frame();
    master_ = false;
    // STA is not touched here, so if it is still set, enabling the block again asks for a start at
    // once.
    con_ &= ~(kSi | kSto);
    stat_ = kNoInfo;
    phase_ = Phase::Idle;
    // The master let go of both lines.
    bus_busy_ = false;
}

void I2c::reset() {
    // Comes first so that the frame is ended and the pending step cancelled before the registers
    // are cleared. Attached devices and observers stay.
    disable();
    con_ = 0;
    dat_ = 0;
    for (auto& a : adr_) a = 0;
    for (auto& m : mask_) m = 0;
    mmctrl_ = 0;
    sclh_ = kMinSclCycles;
    scll_ = kMinSclCycles;
}

}  // namespace sim

// Save and restore of every model's state, kept apart from the models' behaviour. A
// restore assigns values and nothing else: no listener hears of it, no event runs.
#include <stdexcept>

#include "sim/board.hpp"

namespace sim {

Clock::Snapshot Clock::save() const {
    Snapshot s;
    s.now = now_;
    s.next_id = next_id_;
    s.pending.reserve(queue_.size());
    for (const Event& e : queue_) s.pending.push_back({e.at, e.id});
    return s;
}

void Clock::restore(const Snapshot& s) {
    now_ = s.now;
    next_id_ = s.next_id;
    queue_.clear();
    for (const Snapshot::Pending& p : s.pending) queue_.push_back(Event{p.at, p.id, {}});
    update_next();
}

void Clock::rebind(EventId id, std::function<void()> fn) {
    for (Event& e : queue_) {
        if (e.id == id) {
            e.fn = std::move(fn);
            return;
        }
    }
    throw std::logic_error("clock restore: no pending event " + std::to_string(id));
}

std::size_t Clock::unbound() const {
    std::size_t n = 0;
    for (const Event& e : queue_) n += e.fn ? 0 : 1;
    return n;
}

I2c::Snapshot I2c::save() const {
    // Who holds a line or was addressed, as a bus address: pointers are not values.
    auto id_of = [this](const void* p) {
        if (p == nullptr) return Snapshot::kNone;
        if (p == this) return Snapshot::kSelf;
        for (const auto& [addr, dev] : devices_) {
            if (dev == p) return int(addr);
        }
        throw std::logic_error("i2c snapshot: SDA held by something not on the bus");
    };
    Snapshot s;
    s.con = con_;
    s.stat = stat_;
    s.dat = dat_;
    std::copy(std::begin(adr_), std::end(adr_), s.adr.begin());
    std::copy(std::begin(mask_), std::end(mask_), s.mask.begin());
    s.mmctrl = mmctrl_;
    s.sclh = sclh_;
    s.scll = scll_;
    s.phase = phase_;
    s.master = master_;
    s.bus_busy = bus_busy_;
    s.reading = reading_;
    s.addressed = id_of(addressed_);
    s.xfer = xfer_;
    s.step_start = step_start_;
    s.step_high = step_high_;
    s.step_low = step_low_;
    s.pending = pending_;
    s.pending_id = pending_id_;
    s.pending_step = pending_step_;
    for (const void* h : sda_holders_) s.sda_holders.push_back(id_of(h));
    return s;
}

void I2c::restore(const Snapshot& s) {
    auto holder_of = [this](int id) -> I2cDevice* {
        if (id == Snapshot::kNone) return nullptr;
        I2cDevice* d = device_at(std::uint8_t(id));
        if (d == nullptr) throw std::logic_error("i2c restore: no device at " + std::to_string(id));
        return d;
    };
    con_ = s.con;
    stat_ = s.stat;
    dat_ = s.dat;
    std::copy(s.adr.begin(), s.adr.end(), adr_);
    std::copy(s.mask.begin(), s.mask.end(), mask_);
    mmctrl_ = s.mmctrl;
    sclh_ = s.sclh;
    scll_ = s.scll;
    phase_ = s.phase;
    master_ = s.master;
    bus_busy_ = s.bus_busy;
    reading_ = s.reading;
    addressed_ = holder_of(s.addressed);
    xfer_ = s.xfer;
    step_start_ = s.step_start;
    step_high_ = s.step_high;
    step_low_ = s.step_low;
    pending_ = s.pending;
    pending_id_ = s.pending_id;
    pending_step_ = s.pending_step;
    sda_holders_.clear();
    for (int id : s.sda_holders) {
        sda_holders_.insert(id == Snapshot::kSelf ? static_cast<const void*>(this) : holder_of(id));
    }
    if (pending_) clock_.rebind(pending_id_, [this] { run_pending(); });
}

Board::Snapshot Board::save() const {
    return {clock.save(), flags,       syscon.state(), iocon.state(), gpio.state(), scs.state(),
            i2c.save(),   ssp.state(), eeprom.state(), lcd.state(),   led.state()};
}

void Board::restore(const Snapshot& s) {
    clock.restore(s.clock);  // first: the models give their events back to it
    flags = s.flags;
    syscon.restore(s.syscon);
    iocon.restore(s.iocon);
    gpio.restore(s.gpio);
    scs.restore(s.scs);
    i2c.restore(s.i2c);
    ssp.restore(s.ssp);
    eeprom.restore(s.eeprom);
    lcd.restore(s.lcd);
    led.restore(s.led);
    if (clock.unbound() != 0) {
        throw std::logic_error("board restore: a pending event has no model to run it");
    }
}

}  // namespace sim

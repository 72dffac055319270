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

Board::Snapshot Board::save() const {
    return {clock.save(), flags,       syscon.state(), iocon.state(), gpio.state(), scs.state(),
            i2c.state(),  ssp.state(), eeprom.state(), lcd.state(),   led.state()};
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

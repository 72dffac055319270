// Save and restore of every model's state, kept apart from the models' behaviour. A
// restore assigns values and nothing else: no listener hears of it, no event runs.
#include <stdexcept>

#include "sim/board.hpp"

namespace sim {

Board::Snapshot Board::save() const {
    return {clock.state(), flags.state(), syscon.state(), iocon.state(), gpio.state(), scs.state(),
            i2c.state(),   ssp.state(),   eeprom.state(), lcd.state(),   led.state()};
}

void Board::restore(const Snapshot& s) {
    clock.restore(s.clock);  // first: the models give their events back to it
    flags.restore(s.flags);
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

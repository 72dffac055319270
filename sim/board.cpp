#include "sim/board.hpp"

namespace sim {

Board::Board() {
    auto gated = [this](unsigned bit) {
        return [this, bit] { return syscon.clocked(bit); };
    };
    bus.map(map::kI2c, map::kApbBlockSize, i2c, gated(ahb::kI2c));
    bus.map(map::kSsp0, map::kApbBlockSize, ssp, gated(ahb::kSsp0));
    bus.map(map::kIocon, map::kApbBlockSize, iocon, gated(ahb::kIocon));
    bus.map(map::kSyscon, map::kApbBlockSize, syscon);
    bus.map(map::kGpio, map::kGpioSize, gpio, gated(ahb::kGpio));
    bus.map(map::kScs, map::kScsSize, scs);
}

Board::~Board() {
    if (current_bus() == &bus) set_current_bus(nullptr);
}

void Board::make_current() { set_current_bus(&bus); }

}  // namespace sim

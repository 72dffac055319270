#include "sim/led.hpp"

namespace sim {

void Led::update(Cycles time, bool driven_high) {
    if (driven_high == lit_) return;
    lit_ = driven_high;
    timeline_.push_back(Change{time, lit_});
    for (auto& fn : observers_) fn(timeline_.back());
}

}  // namespace sim

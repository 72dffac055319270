/*
 * Turns pin reports into alternating light changes, telling observers of each before old entries
 * are trimmed.
 */
#include "sim/led.hpp"

namespace sim {

void Led::update(Cycles time, bool driven_high) {
    if (driven_high == lit_) return;
    lit_ = driven_high;
    timeline_.push_back(Change{time, lit_});
    for (auto& fn : observers_) fn(timeline_.back());
    if (keep_ > 0 && timeline_.size() >= 2 * keep_) {
        std::size_t drop = timeline_.size() - keep_;
        // With keep_ 3, the sixth change gives drop 3, a dark one; stepping back to 2 leaves four,
        // starting lit.
        if (!timeline_[drop].lit) --drop;  // changes alternate: the one before is lit
        timeline_.erase(timeline_.begin(), timeline_.begin() + std::ptrdiff_t(drop));
    }
}

}  // namespace sim

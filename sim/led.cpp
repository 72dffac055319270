/*
 * Turns repeated pin reports into a timeline of light changes, telling observers before old
 * entries are trimmed.
 */
#include "sim/led.hpp"

namespace sim {

void Led::update(Cycles time, bool driven_high) {
    if (driven_high == s_.lit) return;
    s_.lit = driven_high;
    s_.timeline.push_back(Change{time, s_.lit});
    for (auto& fn : observers_) fn(s_.timeline.back());
    if (keep_ > 0 && s_.timeline.size() >= 2 * keep_) {
        // With keep_ 3, the sixth change gives drop 3, a dark one, so 2 go and 4 stay.
        std::size_t drop = s_.timeline.size() - keep_;
        if (!s_.timeline[drop].lit) --drop;  // changes alternate: the one before is lit
        s_.timeline.erase(s_.timeline.begin(), s_.timeline.begin() + std::ptrdiff_t(drop));
    }
}

}  // namespace sim

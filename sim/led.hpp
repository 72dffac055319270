// The board's LED on pin 48 (PIO3_0), lit while the pin drives high; a pin that is not an
// output leaves it dark. Kept as a timeline of level changes in model time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/clock.hpp"

namespace sim {

class Led {
public:
    static constexpr int kPin = 48;

    struct Change {
        Cycles time;
        bool lit;
        bool operator==(const Change&) const = default;
    };

    // The pin's state as the GPIO model reports it; only changes of the light are kept.
    void update(Cycles time, bool driven_high);

    bool lit() const { return s_.lit; }
    // Every change from dark to lit and back, in order; dark before the first.
    const std::vector<Change>& timeline() const { return s_.timeline; }
    void on_change(std::function<void(const Change&)> observer) {
        observers_.push_back(std::move(observer));
    }
    // Keeps only the latest n + 1 to 2n changes from now on, for a board left blinking for
    // days; what is kept still starts with a change to lit. 0 (the default) keeps all.
    void keep_last(std::size_t n) { keep_ = n; }

    // Everything a snapshot holds. The observers and the kept length are the owner's
    // settings, not the LED's.
    struct State {
        bool lit = false;
        std::vector<Change> timeline;
        std::size_t heap_bytes() const { return timeline.capacity() * sizeof(Change); }
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }
    // The timeline lent out and given back, not copied: for an owner that saves the rest
    // and keeps the timeline its own way.
    std::vector<Change> lend_timeline() { return std::exchange(s_.timeline, {}); }
    void give_back_timeline(std::vector<Change> t) { s_.timeline = std::move(t); }

private:
    State s_;
    std::vector<std::function<void(const Change&)>> observers_;
    std::size_t keep_ = 0;
};

}  // namespace sim

/*
 * Pending events and their closures sit in two vectors that share an index, sorted so the next
 * event is at the back. Events enter and leave both together, and next_due_ is then refreshed
 * because advance_to() decides from it alone whether to call run_due(). A restored queue has empty
 * closures until rebind() fills them.
 */
#include "sim/clock.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

void Clock::run_due(Cycles t) {
    while (!s_.pending.empty() && s_.pending.back().at <= t) {
        const Cycles at = s_.pending.back().at;
        // The event leaves both vectors before its closure runs, since the closure may schedule or
        // cancel and so move their elements.
        std::function<void()> fn = std::move(fns_.back());
        s_.pending.pop_back();
        fns_.pop_back();
        update_next();
        if (at > s_.now) s_.now = at;
        fn();
    }
    if (t > s_.now) s_.now = t;
}

Clock::EventId Clock::schedule_at(Cycles at, std::function<void()> fn) {
    const EventId id = s_.next_id++;
    if (at < s_.now) at = s_.now;
    // Before every event that is later, or as late and scheduled earlier.
    const auto pos = std::find_if(s_.pending.begin(), s_.pending.end(), [&](const Pending& e) {
        return e.at < at || (e.at == at && e.id < id);
    });
    // With 20 (id 1) and 30 (id 2) pending, a new 20 (id 3) lands between them and runs after id
    // 1. The index is taken before the insert into pending invalidates pos.
    fns_.insert(fns_.begin() + (pos - s_.pending.begin()), std::move(fn));
    s_.pending.insert(pos, Pending{at, id});
    update_next();
    return id;
}

void Clock::cancel(EventId id) {
    const auto it = std::find_if(s_.pending.begin(), s_.pending.end(),
                                 [&](const Pending& e) { return e.id == id; });
    if (it == s_.pending.end()) return;
    fns_.erase(fns_.begin() + (it - s_.pending.begin()));
    s_.pending.erase(it);
    update_next();
}

void Clock::restore(const State& s) {
    s_ = s;
    // Calling an empty std::function throws, so an event needs its rebind() before it falls due.
    fns_.assign(s_.pending.size(), {});
    update_next();
}

void Clock::rebind(EventId id, std::function<void()> fn) {
    const auto it = std::find_if(s_.pending.begin(), s_.pending.end(),
                                 [&](const Pending& e) { return e.id == id; });
    if (it == s_.pending.end()) {
        throw std::logic_error("clock restore: no pending event " + std::to_string(id));
    }
    fns_[static_cast<std::size_t>(it - s_.pending.begin())] = std::move(fn);
}

std::size_t Clock::unbound() const {
    return static_cast<std::size_t>(
        std::count_if(fns_.begin(), fns_.end(), [](const auto& fn) { return !fn; }));
}

}  // namespace sim

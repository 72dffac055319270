/*
 * Keeps pending events sorted with the next one at the back, so running an event is a pop, and
 * caches its time in next_due_ after each change.
 */
#include "sim/clock.hpp"

#include <algorithm>

namespace sim {

void Clock::run_due(Cycles t) {
    while (!queue_.empty() && queue_.back().at <= t) {
        // Moved out and popped before it runs, because fn may schedule or cancel events and so
        // shift the queue under a reference.
        Event e = std::move(queue_.back());
        queue_.pop_back();
        update_next();
        if (e.at > now_) now_ = e.at;
        e.fn();
    }
    if (t > now_) now_ = t;
}

Clock::EventId Clock::schedule_at(Cycles at, std::function<void()> fn) {
    const EventId id = next_id_++;
    if (at < now_) at = now_;
    // Before every event that is later, or as late and scheduled earlier.
    const auto pos = std::find_if(queue_.begin(), queue_.end(), [&](const Event& e) {
        return e.at < at || (e.at == at && e.id < id);
    });
    queue_.insert(pos, Event{at, id, std::move(fn)});
    update_next();
    return id;
}

void Clock::cancel(EventId id) {
    const auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const Event& e) { return e.id == id; });
    if (it == queue_.end()) return;
    queue_.erase(it);
    update_next();
}

}  // namespace sim

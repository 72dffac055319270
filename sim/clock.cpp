#include "sim/clock.hpp"

namespace sim {

void Clock::advance_to(Cycles t) {
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
        auto node = queue_.extract(queue_.begin());
        if (node.key().first > now_) now_ = node.key().first;
        node.mapped()();
    }
    if (t > now_) now_ = t;
}

Clock::EventId Clock::schedule_at(Cycles at, std::function<void()> fn) {
    const EventId id = next_id_++;
    queue_.emplace(std::pair{at < now_ ? now_ : at, id}, std::move(fn));
    return id;
}

void Clock::cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->first.second == id) {
            queue_.erase(it);
            return;
        }
    }
}

std::optional<Cycles> Clock::next_event() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

}  // namespace sim

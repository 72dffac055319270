// Model time: core clock cycles at 72 MHz, with a queue of events that models schedule.
// The virtual board advances it by the instructions it executes; a host test advances
// it itself. Events due at the same cycle run in the order they were scheduled, so a
// run is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace sim {

using Cycles = std::uint64_t;
inline constexpr Cycles kCoreHz = 72'000'000;
inline constexpr Cycles kCyclesPerMs = kCoreHz / 1000;
inline constexpr Cycles kCyclesPerUs = kCoreHz / 1'000'000;

class Clock {
public:
    using EventId = std::uint64_t;

    Cycles now() const { return now_; }

    // Runs every event due at or before t, each with now() set to its own time, then
    // leaves now() at t. An event may schedule further events; those due by t run too.
    void advance_to(Cycles t);
    void advance(Cycles dt) { advance_to(now_ + dt); }

    EventId schedule_at(Cycles at, std::function<void()> fn);
    EventId schedule_in(Cycles dt, std::function<void()> fn) { return schedule_at(now_ + dt, std::move(fn)); }
    void cancel(EventId id);

    std::optional<Cycles> next_event() const;

private:
    Cycles now_ = 0;
    EventId next_id_ = 1;
    // Keyed by (time, id): equal times keep scheduling order.
    std::map<std::pair<Cycles, EventId>, std::function<void()>> queue_;
};

}  // namespace sim

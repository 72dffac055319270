// Model time: core clock cycles at 72 MHz, with a queue of events that models schedule.
// The virtual board advances it by the instructions it executes; a host test advances
// it itself. Events due at the same cycle run in the order they were scheduled, so a
// run is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

using Cycles = std::uint64_t;
inline constexpr Cycles kCoreHz = 72'000'000;
inline constexpr Cycles kCyclesPerMs = kCoreHz / 1000;
inline constexpr Cycles kCyclesPerUs = kCoreHz / 1'000'000;

class Clock {
public:
    using EventId = std::uint64_t;
    static constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

    Cycles now() const { return s_.now; }

    // Runs every event due at or before t, each with now() set to its own time, then
    // leaves now() at t. An event may schedule further events; those due by t run too.
    // The virtual board calls this before every register access: nothing due is the
    // common case and costs a compare.
    void advance_to(Cycles t) {
        if (t < next_due_) {
            if (t > s_.now) s_.now = t;
            return;
        }
        run_due(t);
    }
    void advance(Cycles dt) { advance_to(s_.now + dt); }

    EventId schedule_at(Cycles at, std::function<void()> fn);
    EventId schedule_in(Cycles dt, std::function<void()> fn) {
        return schedule_at(s_.now + dt, std::move(fn));
    }
    void cancel(EventId id);

    std::optional<Cycles> next_event() const {
        if (s_.pending.empty()) return std::nullopt;
        return next_due_;
    }
    // The time of the next event, kNever when none is pending.
    Cycles next_due() const { return next_due_; }

    // Everything a snapshot holds: the time and the pending events by (time, id). The
    // closures are not values: after restore() each owning model gives its event back
    // its closure with rebind(), and unbound() is then 0.
    struct Pending {
        Cycles at;
        EventId id;
        bool operator==(const Pending&) const = default;
    };
    struct State {
        Cycles now = 0;
        EventId next_id = 1;
        // Ordered by (time, id), latest first: the next event is at the back. Only a few
        // are ever pending at once.
        std::vector<Pending> pending;
        std::size_t heap_bytes() const { return pending.capacity() * sizeof(Pending); }
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s);
    void rebind(EventId id, std::function<void()> fn);
    std::size_t unbound() const;

private:
    void run_due(Cycles t);
    void update_next() { next_due_ = s_.pending.empty() ? kNever : s_.pending.back().at; }

    State s_;
    std::vector<std::function<void()>> fns_;  // by index into s_.pending
    Cycles next_due_ = kNever;
};

}  // namespace sim

// Time travel over one power-up: snapshots taken every few simulated milliseconds as the
// board runs forward, within a memory budget, and exact re-execution from them. Going
// back to instruction N is restoring the last snapshot at or before N and running to N;
// the board is deterministic, so that is the state the forward run had there.
//
// The first snapshot (power-up) is always kept, so history reaches back to power-up
// whatever the budget: when it runs out, the snapshot whose removal leaves the smallest
// gap goes, and what remains thins out evenly. A fault switched at some instant is kept
// by a snapshot taken right then that is never thinned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vboard/session/session.hpp"
#include "vboard/session/snapshot.hpp"

namespace emu {

class History {
public:
    static constexpr std::size_t kDefaultBudgetMb = 64;
    static constexpr sim::Cycles kInterval = 2 * sim::kCyclesPerMs;

    explicit History(std::size_t budget_bytes = kDefaultBudgetMb << 20) : budget_(budget_bytes) {}

    // A new power-up: history starts here.
    void reset(Session& s);
    // While running forward: a snapshot when one is due. The next instant one is due.
    // With pin, a snapshot now whatever the interval, never thinned: after the debugger
    // changed the board (a fault switch, a register, memory), what was recorded after
    // now is another run and goes.
    void note(Session& s, bool pin = false);
    sim::Cycles next_due() const { return next_due_; }
    // No run forward goes past time t (a power cut); none by default.
    void set_until(sim::Cycles t) { until_ = t; }
    void truncate_after(std::uint64_t instruction);
    // Gone back to instruction n, before a change of the debugger's: the change is undone,
    // and the run recorded after it goes with it.
    void undo_changes_after(std::uint64_t n);

    std::uint64_t first() const { return snaps_.empty() ? 0 : snaps_.begin()->first; }

    // Exactly to instruction n (false below first()): back by a replay, past what is
    // recorded by running on. Breakpoints and watchpoints met on the way do not stop it;
    // `stop` (asked between chunks) does, and so does a power cut (false then).
    bool go_to(Session& s, std::uint64_t n, const std::function<bool()>& stop = {});
    // To the first instruction boundary at or after time t, the same way.
    bool go_to_time(Session& s, sim::Cycles t, const std::function<bool()>& stop = {});

    // Backwards from now: replays every stretch between snapshots in turn, latest first,
    // and goes to the last position before now where run_to_instruction stopped short (a
    // breakpoint or watchpoint of the machine). hit() is called at each such stop, the
    // machine stopped there, and says whether it counts. Nullopt when none: then the
    // board is at the start of history.
    // `stop` ends the search where the replay is (nullopt then).
    std::optional<std::uint64_t> last_stop_before(Session& s, const std::function<bool()>& hit,
                                                  const std::function<bool()>& stop = {});

    // One line a snapshot: its instruction count, time, and whether pinned.
    std::string describe() const;

private:
    struct Entry {
        Snapshot snap;
        std::size_t bytes;
        bool pinned;
        std::uint64_t gap = 0;  // its neighbours' distance, as a candidate to go; 0: none
        // The LED's timeline, when it is the first this many changes of led_ (its own
        // timeline is empty then).
        std::optional<std::size_t> led;
    };
    using Snaps = std::map<std::uint64_t, Entry>;  // by instruction count
    Snaps::iterator at_or_before(std::uint64_t n);
    // Runs to n from where the board is (a snapshot at or before n), stepping over stops;
    // no further than time `until`.
    bool run_to(Session& s, std::uint64_t n, const std::function<void()>& on_stop = {},
                const std::function<bool()>& stop = {}, sim::Cycles until = ~sim::Cycles{0});
    void add(Entry e);  // after the last
    void remove(Snaps::iterator it);
    void rank(Snaps::iterator it);  // its place among the candidates, after a neighbour changed
    void thin();
    // The LED's timeline `tl` of `snap` (saved without it) kept in led_ when it is a prefix
    // or an extension of it, else put in the snapshot.
    std::optional<std::size_t> share_led(const std::vector<sim::Led::Change>& tl, Snapshot& snap);
    // The snapshot whole, its timeline put back (in `whole` when it had to be).
    const Snapshot& whole(const Entry& e, std::optional<Snapshot>& whole) const;

    std::size_t budget_;
    Snaps snaps_;
    // The snapshots that may go, the one whose removal leaves the smallest gap first (the
    // earliest of equals): thinning costs the same however many are held.
    std::set<std::pair<std::uint64_t, std::uint64_t>> candidates_;
    std::size_t bytes_ = 0;
    // One run's LED timeline, which every later snapshot's extends: kept once, not in
    // each (where it would grow each one, and the heap with holes too small for the next).
    std::vector<sim::Led::Change> led_;
    sim::Cycles next_due_ = 0;
    sim::Cycles until_ = ~sim::Cycles{0};
    std::uint64_t furthest_ = 0;
};

}  // namespace emu

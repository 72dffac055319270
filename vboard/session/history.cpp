#include "vboard/session/history.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "vboard/core/machine.hpp"

namespace emu {

namespace {

// What a snapshot costs beyond its own bytes: its node in the map and in the candidates,
// and the allocator's header on each block it holds.
constexpr std::size_t kEntryOverhead = 384;

}  // namespace

void History::reset(Session& s) {
    snaps_.clear();
    candidates_.clear();
    bytes_ = 0;
    std::vector<sim::Led::Change>().swap(led_);
    next_due_ = 0;
    furthest_ = 0;
    note(s, true);
}

void History::note(Session& s, bool pin) {
    if (!s.powered()) return;
    const std::uint64_t n = s.machine().instructions();
    if (!pin) {
        // Replaying what is recorded already: the same run, nothing to add.
        if (!snaps_.empty() && snaps_.rbegin()->first >= n) return;
        furthest_ = std::max(furthest_, n);
        if (s.now() < next_due_) return;
    } else {
        // The debugger changed the board here: what was recorded after is another run.
        truncate_after(n);
        // One snapshot an instant: a change right at the first replaces it too.
        if (!snaps_.empty() && snaps_.rbegin()->first == n) remove(std::prev(snaps_.end()));
        furthest_ = n;
    }
    // The timeline is lent out for the save, not copied: a copy of an ever longer timeline
    // for each snapshot, dropped at once, leaves holes in the heap that what is kept does
    // not fill (8 MB of them at 256 MB of history).
    sim::Led& board_led = s.board().led;
    struct GiveBack {
        sim::Led& led;
        std::vector<sim::Led::Change> tl;
        ~GiveBack() { led.give_back_timeline(std::move(tl)); }
    };
    std::optional<std::size_t> led;
    Snapshot snap;
    {
        GiveBack lent{board_led, board_led.lend_timeline()};
        snap = s.save();
        led = share_led(lent.tl, snap);
    }
    const std::size_t b = snap.bytes() + kEntryOverhead;
    add(Entry{std::move(snap), b, pin, 0, led});
    next_due_ = s.now() + kInterval;
    thin();
}

std::optional<std::size_t> History::share_led(const std::vector<sim::Led::Change>& tl,
                                              Snapshot& snap) {
    const std::size_t common = std::size_t(
        std::mismatch(tl.begin(), tl.end(), led_.begin(), led_.end()).first - tl.begin());
    if (common < led_.size() && common < tl.size()) {
        // Another run from a change on: led_ goes its way when no snapshot needs more of it.
        for (const auto& [at, e] : snaps_) {
            if (e.led && *e.led > common) {
                std::get<sim::Led::State>(snap.board).timeline = tl;
                return std::nullopt;
            }
        }
        led_.resize(common);
    }
    const std::size_t before = led_.capacity();
    if (tl.size() > led_.size())
        led_.insert(led_.end(), tl.begin() + std::ptrdiff_t(led_.size()), tl.end());
    bytes_ += (led_.capacity() - before) * sizeof(sim::Led::Change);
    return tl.size();
}

const Snapshot& History::whole(const Entry& e, std::optional<Snapshot>& out) const {
    if (!e.led || *e.led == 0) return e.snap;
    out = e.snap;
    std::get<sim::Led::State>(out->board)
        .timeline.assign(led_.begin(), led_.begin() + std::ptrdiff_t(*e.led));
    return *out;
}

void History::add(Entry e) {
    const std::uint64_t at = e.snap.instructions();
    bytes_ += e.bytes;
    const auto it = snaps_.emplace_hint(snaps_.end(), at, std::move(e));
    if (it != snaps_.begin()) rank(std::prev(it));  // it has a later neighbour now
}

void History::remove(Snaps::iterator it) {
    if (it->second.gap) candidates_.erase({it->second.gap, it->first});
    bytes_ -= it->second.bytes;
    const auto next = snaps_.erase(it);
    if (next != snaps_.begin()) rank(std::prev(next));
    if (next != snaps_.end()) rank(next);
}

// The first and the last stay (nothing to merge), and so do the pinned ones.
void History::rank(Snaps::iterator it) {
    Entry& e = it->second;
    if (e.gap) candidates_.erase({e.gap, it->first});
    e.gap = 0;
    if (e.pinned || it == snaps_.begin() || std::next(it) == snaps_.end()) return;
    e.gap = std::next(it)->first - std::prev(it)->first;
    candidates_.emplace(e.gap, it->first);
}

void History::truncate_after(std::uint64_t n) {
    while (snaps_.size() > 1 && snaps_.rbegin()->first > n) remove(std::prev(snaps_.end()));
    furthest_ = std::min(furthest_, std::max(n, first()));
}

void History::undo_changes_after(std::uint64_t n) {
    for (auto it = snaps_.upper_bound(n); it != snaps_.end(); ++it) {
        if (it != snaps_.begin() && it->second.pinned) {
            truncate_after(it->first - 1);
            next_due_ = 0;
            return;
        }
    }
}

// The snapshot whose removal merges the two smallest neighbouring gaps goes, until the
// budget holds; the first and the pinned ones stay.
void History::thin() {
    while (bytes_ > budget_ && snaps_.size() > 2 && !candidates_.empty()) {
        remove(snaps_.find(candidates_.begin()->second));
    }
}

History::Snaps::iterator History::at_or_before(std::uint64_t n) {
    auto it = snaps_.upper_bound(n);
    return it == snaps_.begin() ? it : std::prev(it);
}

bool History::run_to(Session& s, std::uint64_t n, const std::function<void()>& on_stop,
                     const std::function<bool()>& stop, sim::Cycles until) {
    Machine& m = s.machine();
    for (;;) {
        if (s.run_to_instruction(n, stop, std::min(until, until_))) return true;
        if (s.fault() || m.debug_stop().why == Machine::DebugStop::Why::None) return false;
        if (on_stop) on_stop();
        m.resume();
    }
}

bool History::go_to(Session& s, std::uint64_t n, const std::function<bool()>& stop) {
    if (snaps_.empty() || n < first()) return false;
    const std::uint64_t here = s.powered() ? s.machine().instructions() : 0;
    // Forward within reach of no snapshot nearer: run on from here.
    const auto it = at_or_before(n);
    if (!(s.powered() && here <= n && here >= it->first && !s.fault())) {
        std::optional<Snapshot> w;
        s.restore(whole(it->second, w));
    }
    s.machine().resume();
    // Past what is recorded the run goes on forward, recording as a run does: a snapshot
    // each time one is due.
    bool asked = false;
    const std::function<bool()> asking = [&] { return asked = asked || (stop && stop()); };
    const bool ok =
        run_to(s, std::min(n, std::max(furthest_, s.machine().instructions())), {}, asking);
    if (!ok || n <= furthest_) return ok;
    while (s.machine().instructions() < n && !s.fault()) {
        const sim::Cycles due = std::max(s.now() + 1, next_due_);
        const bool there = run_to(s, n, {}, asking, due);
        note(s);
        if (there) break;
        if (asked || s.fault() || s.now() >= until_) return false;
    }
    return !s.fault();
}

bool History::go_to_time(Session& s, sim::Cycles t, const std::function<bool()>& stop) {
    if (snaps_.empty()) return false;
    auto it = snaps_.begin();
    while (std::next(it) != snaps_.end() && std::next(it)->second.snap.time() <= t) ++it;
    std::optional<Snapshot> w;
    s.restore(whole(it->second, w));
    s.machine().resume();
    Machine& m = s.machine();
    // Past what is recorded too, recording on the way, as go_to does.
    bool asked = false;
    while (s.now() < t && s.now() < until_ && !s.fault() && !asked) {
        s.run_until(std::min({t, until_, std::max(s.now() + 1, next_due_)}),
                    [&] { return asked = stop && stop(); });
        note(s);
        if (m.debug_stop().why != Machine::DebugStop::Why::None) m.resume();
    }
    return !s.fault() && s.now() >= t;
}

std::optional<std::uint64_t> History::last_stop_before(Session& s, const std::function<bool()>& hit,
                                                       const std::function<bool()>& stop) {
    if (snaps_.empty()) return std::nullopt;
    std::uint64_t end = s.machine().instructions();
    auto it = at_or_before(end);
    if (it->first == end && it != snaps_.begin()) --it;
    for (;;) {
        const std::uint64_t from = it->first;
        if (from < end) {
            std::optional<Snapshot> w;
            s.restore(whole(it->second, w));
            // A breakpoint on the snapshot's own instruction counts as well.
            s.machine().resume(false);
            std::optional<std::uint64_t> last;
            // The board as it stopped: an exception entry shares its count with the state
            // before it, so going to the count would not come back to the hit.
            std::optional<Snapshot> at_last;
            Machine& m = s.machine();
            const bool through = run_to(
                s, end,
                [&] {
                    if (m.instructions() < end && hit()) {
                        last = m.instructions();
                        at_last = s.save();
                    }
                },
                stop);
            if (!through && stop && stop()) return std::nullopt;  // asked to stop: here
            if (last) {
                s.restore(*at_last);
                return last;
            }
        }
        if (it == snaps_.begin()) break;
        end = from;
        --it;
    }
    std::optional<Snapshot> w;
    s.restore(whole(snaps_.begin()->second, w));
    return std::nullopt;
}

std::string History::describe() const {
    std::string out;
    char line[128];
    std::snprintf(line, sizeof line, "%zu snapshots, %.1f MB of %.1f MB; recorded to #%llu\n",
                  snaps_.size(), double(bytes_) / 1048576.0, double(budget_) / 1048576.0,
                  static_cast<unsigned long long>(furthest_));
    out += line;
    for (const auto& [at, e] : snaps_) {
        std::snprintf(
            line, sizeof line, "  #%-12llu %10.3f ms%s\n", static_cast<unsigned long long>(at),
            double(e.snap.time()) / double(sim::kCyclesPerMs), e.pinned ? "  (kept)" : "");
        out += line;
    }
    return out;
}

}  // namespace emu

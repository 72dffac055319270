#include "vboard/session/history.hpp"

#include <algorithm>
#include <cstdio>

#include "vboard/core/machine.hpp"

namespace emu {

void History::reset(Session& s) {
    snaps_.clear();
    bytes_ = 0;
    next_due_ = 0;
    furthest_ = 0;
    note(s, true);
}

void History::note(Session& s, bool pin) {
    if (!s.powered()) return;
    const std::uint64_t n = s.machine().instructions();
    if (!pin) {
        // Replaying what is recorded already: the same run, nothing to add.
        if (!snaps_.empty() && snaps_.back().snap.instructions() >= n) return;
        furthest_ = std::max(furthest_, n);
        if (s.now() < next_due_) return;
    } else {
        // The debugger changed the board here: what was recorded after is another run.
        truncate_after(n);
        // One snapshot an instant: a change right at the first replaces it too.
        if (!snaps_.empty() && snaps_.back().snap.instructions() == n) {
            bytes_ -= snaps_.back().bytes;
            snaps_.pop_back();
        }
        furthest_ = n;
    }
    Snapshot snap = s.save();
    const std::size_t b = snap.bytes();
    snaps_.push_back(Entry{std::move(snap), b, pin});
    bytes_ += b;
    next_due_ = s.now() + kInterval;
    thin();
}

void History::truncate_after(std::uint64_t n) {
    while (!snaps_.empty() && snaps_.back().snap.instructions() > n && snaps_.size() > 1) {
        bytes_ -= snaps_.back().bytes;
        snaps_.pop_back();
    }
    furthest_ = std::min(furthest_, std::max(n, first()));
}

void History::undo_changes_after(std::uint64_t n) {
    for (std::size_t j = 1; j < snaps_.size(); ++j) {
        const std::uint64_t at = snaps_[j].snap.instructions();
        if (snaps_[j].pinned && at > n) {
            truncate_after(at - 1);
            next_due_ = 0;
            return;
        }
    }
}

// The snapshot whose removal merges the two smallest neighbouring gaps goes, until the
// budget holds; the first and the pinned ones stay.
void History::thin() {
    while (bytes_ > budget_ && snaps_.size() > 2) {
        std::size_t best = 0;
        std::uint64_t best_gap = ~std::uint64_t{0};
        for (std::size_t i = 1; i + 1 < snaps_.size(); ++i) {
            if (snaps_[i].pinned) continue;
            const std::uint64_t gap =
                snaps_[i + 1].snap.instructions() - snaps_[i - 1].snap.instructions();
            if (gap < best_gap) {
                best_gap = gap;
                best = i;
            }
        }
        if (best == 0) return;  // only pinned ones left
        bytes_ -= snaps_[best].bytes;
        snaps_.erase(snaps_.begin() + std::ptrdiff_t(best));
    }
}

std::size_t History::index_at_or_before(std::uint64_t n) const {
    std::size_t i = 0;
    while (i + 1 < snaps_.size() && snaps_[i + 1].snap.instructions() <= n) ++i;
    return i;
}

bool History::run_to(Session& s, std::uint64_t n, const std::function<void()>& on_stop,
                     const std::function<bool()>& stop) {
    Machine& m = s.machine();
    for (;;) {
        if (s.run_to_instruction(n, stop, until_)) return true;
        if (s.fault() || m.debug_stop().why == Machine::DebugStop::Why::None) return false;
        if (on_stop) on_stop();
        m.resume();
    }
}

bool History::go_to(Session& s, std::uint64_t n, const std::function<bool()>& stop) {
    if (snaps_.empty() || n < first()) return false;
    const std::uint64_t here = s.powered() ? s.machine().instructions() : 0;
    // Forward within reach of no snapshot nearer: run on from here.
    const std::size_t i = index_at_or_before(n);
    if (!(s.powered() && here <= n && here >= snaps_[i].snap.instructions() && !s.fault())) {
        s.restore(snaps_[i].snap);
    }
    s.machine().resume();
    // Past what is recorded the run goes on forward, recording as it goes.
    const bool ok =
        run_to(s, std::min(n, std::max(furthest_, s.machine().instructions())), {}, stop);
    if (!ok || n <= furthest_) return ok;
    while (s.machine().instructions() < n && !s.fault()) {
        const std::uint64_t step = s.machine().instructions() + 200'000;
        if (!run_to(s, std::min(n, step), {}, stop)) return false;
        note(s);
    }
    return !s.fault();
}

bool History::go_to_time(Session& s, sim::Cycles t, const std::function<bool()>& stop) {
    if (snaps_.empty()) return false;
    std::size_t i = 0;
    while (i + 1 < snaps_.size() && snaps_[i + 1].snap.time() <= t) ++i;
    s.restore(snaps_[i].snap);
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
    std::size_t i = index_at_or_before(end);
    if (snaps_[i].snap.instructions() == end && i > 0) --i;
    for (;;) {
        const std::uint64_t from = snaps_[i].snap.instructions();
        if (from < end) {
            s.restore(snaps_[i].snap);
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
        if (i == 0) break;
        end = from;
        --i;
    }
    s.restore(snaps_.front().snap);
    return std::nullopt;
}

std::string History::describe() const {
    std::string out;
    char line[128];
    std::snprintf(line, sizeof line, "%zu snapshots, %.1f MB of %.1f MB; recorded to #%llu\n",
                  snaps_.size(), double(bytes_) / 1048576.0, double(budget_) / 1048576.0,
                  static_cast<unsigned long long>(furthest_));
    out += line;
    for (const Entry& e : snaps_) {
        std::snprintf(line, sizeof line, "  #%-12llu %10.3f ms%s\n",
                      static_cast<unsigned long long>(e.snap.instructions()),
                      double(e.snap.time()) / double(sim::kCyclesPerMs),
                      e.pinned ? "  (kept)" : "");
        out += line;
    }
    return out;
}

}  // namespace emu

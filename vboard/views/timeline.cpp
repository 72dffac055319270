/*
 * Turns the run's events into trace events and writes them out as JSON. Block and exception events
 * move the call stack, and moved() compares the old leaf with the new one to end and begin slices;
 * bus transfers, LED changes and power go in as finished text. Times arrive relative to the
 * current boot and base_ puts them on the run's axis, so end_boot() must close one boot before
 * powered_up() starts the next.
 */
#include "vboard/views/timeline.hpp"

#include <cstdio>

#include "sim/board.hpp"

namespace emu {

Timeline::Timeline(const Image& image, const DebugInfo& info, std::size_t limit)
    : limit_(limit),
      stack_(image, info),
      bus_([this](const BusTransaction& t) { transaction(t); }) {}

void Timeline::add(std::string event) {
    // Past the limit an event is only counted, here and in slice(), and json() reports the sum.
    if (events_.size() >= limit_) {
        ++dropped_;
        return;
    }
    events_.push_back(Event{0, -1, 0, std::move(event)});
}

// A call's slice begins or ends: most of the events, so kept as the node and the time
// alone and written out with json().
void Timeline::slice(char ph, int node, sim::Cycles t) {
    if (events_.size() >= limit_) {
        ++dropped_;
        return;
    }
    events_.push_back(Event{base_ + t, node, ph, {}});
}

// Microseconds with the cycle's fraction kept: 72 cycles a microsecond.
std::string Timeline::us(sim::Cycles c) {
    char b[40];
    // The fraction is padded to six digits: 73 cycles are 1 microsecond and 1 cycle over,
    // 1'000'000 / 72 = 13888, so "1.013888".
    std::snprintf(b, sizeof b, "%llu.%06llu", static_cast<unsigned long long>(c / 72),
                  static_cast<unsigned long long>((c % 72) * 1'000'000 / 72));
    return b;
}

std::string Timeline::ts(sim::Cycles t) const { return us(base_ + t); }

std::string Timeline::begin(const char* ph, int tid, const std::string& name, sim::Cycles t) const {
    return std::string("{\"ph\":\"") + ph + "\",\"pid\":1,\"tid\":" + std::to_string(tid) +
           ",\"name\":\"" + name + "\",\"ts\":" + ts(t);
}

void Timeline::powered_up(sim::Board& board) {
    stack_.reset();
    add(begin("C", Counters, "power", 0) + ",\"args\":{\"on\":1}}");
    add(begin("C", Counters, "LED", 0) + ",\"args\":{\"lit\":0}}");
    // The callback holds this object's address, so the timeline must still exist whenever the
    // board's LED changes.
    board.led.on_change([this](const sim::Led::Change& c) {
        add(begin("C", Counters, "LED", c.time) + ",\"args\":{\"lit\":" + (c.lit ? "1" : "0") +
            "}}");
    });
    bus_.attach(board);
}

// An I2C transfer is one slice from START to STOP, its bytes in order with their
// acknowledges; each byte the LCD takes, a slice of its own.
void Timeline::transaction(const BusTransaction& t) {
    // A duration is a difference of two times, so base_ is left out of it; ts() adds it to the
    // start.
    const std::string dur = ",\"dur\":" + us(t.end - t.time);
    if (t.bus == BusTransaction::Bus::Lcd) {
        add(begin("X", Lcd, t.name(), t.time) + dur + "}");
    } else {
        add(begin("X", I2c, t.name(), t.time) + dur + ",\"args\":{\"bytes\":\"" + t.bytes() +
            "\"}}");
    }
}

// Going from main;a;b to main;c, b and then a end, main stays open, and c begins. Ends run from
// the innermost outwards and begins from the outermost inwards, which keeps the slices nested.
void Timeline::moved(int was, sim::Cycles now) {
    const int to = stack_.leaf();
    if (to == was) return;
    path_.clear();
    for (int n = to; n != CallStack::kRoot; n = stack_.node(n).parent) path_.push_back(n);
    // path_ runs from the leaf up: its part in common with the old path is at its end.
    auto on_path = [this](int n) {
        for (const int p : path_)
            if (p == n) return true;
        return false;
    };
    int common = was;
    while (common != CallStack::kRoot && !on_path(common)) {
        const CallStack::Node& n = stack_.node(common);
        slice('E', common, now);
        common = n.parent;
    }
    // Walks the new path from the root down, skipping everything up to and including the common
    // node, whose slices are still open. Setting common to kRoot marks that point; if nothing was
    // shared it is kRoot from the start and the whole path begins.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (common != CallStack::kRoot) {
            if (*it == common) common = CallStack::kRoot;
            continue;
        }
        slice('B', *it, now);
    }
}

void Timeline::block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) {
    // The old leaf has to be read before the stack moves, since moved() needs both ends.
    const int was = stack_.leaf();
    stack_.block(addr, size);
    moved(was, now);
}

void Timeline::exception_entry(int n, sim::Cycles now) {
    const int was = stack_.leaf();
    stack_.exception_entry(n);
    moved(was, now);
}

void Timeline::exception_return(sim::Cycles now) {
    const int was = stack_.leaf();
    stack_.exception_return();
    moved(was, now);
}

void Timeline::end_boot(sim::Cycles now) {
    // The decoder is finished, the open slices closed and the power dropped while base_ still
    // belongs to this boot. After a boot of 7200 cycles, cycle 72 of the next is drawn at 101
    // microseconds.
    bus_.finish(now);
    const int was = stack_.leaf();
    stack_.reset();
    moved(was, now);
    add(begin("C", Counters, "power", now) + ",\"args\":{\"on\":0}}");
    base_ += now;
}

std::string Timeline::json() const {
    std::string out = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
    // Indexed by Track, which starts at 1, hence the empty first name.
    const char* names[] = {"", "core", "exceptions", "I2C", "LCD", "LED and power"};
    out +=
        "{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"process_name\",\"args\":{\"name\":"
        "\"LPC1343 board\"}}";
    for (int t = Core; t <= Counters; ++t) {
        out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":" + std::to_string(t) +
               ",\"name\":\"thread_name\",\"args\":{\"name\":\"" + names[t] + "\"}}";
    }
    // The process record above is the only one without a leading comma, so the list is valid JSON
    // even with no events.
    for (const Event& e : events_) {
        out += ",\n";
        if (e.node < 0) {
            out += e.text;
            continue;
        }
        const CallStack::Node& n = stack_.node(e.node);
        out += "{\"ph\":\"";
        out += e.ph;
        out += "\",\"pid\":1,\"tid\":" + std::to_string(n.exception ? Exceptions : Core) +
               ",\"name\":\"" + n.name + "\",\"ts\":" + us(e.time) + "}";
    }
    if (dropped_ > 0) {
        out += ",\n{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"name\":\"dropped\",\"args\":{\"events\":" +
               std::to_string(dropped_) + "}}";
    }
    out += "\n]}\n";
    return out;
}

}  // namespace emu

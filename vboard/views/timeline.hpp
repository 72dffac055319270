// A timeline of the run in the Trace Event format (JSON) that Perfetto's UI, chromium's
// trace viewer and speedscope open, on the board's simulated time in microseconds: the
// core's calls as nested slices, exceptions as slices on their own track (the profile's
// stacks, read by the same rule: call_stack.hpp), each I2C transfer from START to STOP with
// its address, bytes and acknowledges, each byte the LCD takes (command or data, as A0
// says), as the bus decoder (bus_decode.hpp) gives them, and the LED and the power as
// counters.
//
// Inside a wait loop the fast-forward skipped, the calls of the passes not run are not
// drawn: the polling function's slice covers them. Bounded: after `limit` events no more
// are kept, and the file says how many were dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/views/bus_decode.hpp"
#include "vboard/views/call_stack.hpp"
#include "vboard/views/debug_info.hpp"

namespace sim {
class Board;
}

namespace emu {

class Timeline : public Observer {
public:
    enum Track : int { Core = 1, Exceptions, I2c, Lcd, Counters };

    Timeline(const Image& image, const DebugInfo& info, std::size_t limit);

    // A boot begins on this board (every boot of the run goes on one time axis, each
    // after the last).
    void powered_up(sim::Board& board) override;
    // The boot ended at `now`: every open slice closes there, the power goes.
    void end_boot(sim::Cycles now);

    void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) override;
    void skipped(std::span<const PassBlock>, std::uint64_t, sim::Cycles, sim::Cycles) override {}
    void exception_entry(int n, sim::Cycles now) override;
    void exception_return(sim::Cycles now) override;

    std::size_t events() const { return events_.size(); }
    std::size_t dropped() const { return dropped_; }
    std::string json() const;

private:
    void add(std::string event);  // one JSON object
    void slice(char ph, int node, sim::Cycles t);
    static std::string us(sim::Cycles c);
    std::string ts(sim::Cycles t) const;
    std::string begin(const char* ph, int tid, const std::string& name, sim::Cycles t) const;
    void transaction(const BusTransaction& t);
    // The stack went from node `was` to the stack's leaf at `now`: the slices of the old
    // path below their common part end, the new ones begin.
    void moved(int was, sim::Cycles now);

    std::size_t limit_;
    // One JSON object each: a slice's B or E by its node, anything else as text.
    struct Event {
        sim::Cycles time = 0;  // on the run's time axis
        int node = -1;         // -1: `text` is the event
        char ph = 0;
        std::string text;
    };
    std::vector<Event> events_;
    std::size_t dropped_ = 0;
    sim::Cycles base_ = 0;  // the boot's power-up on the run's time axis

    CallStack stack_;
    std::vector<int> path_;  // scratch: a node's path from the root
    BusDecoder bus_;
};

}  // namespace emu

// The whole board at one instant, as plain values: the core (registers with the IT bits,
// exception state, SRAM), every model (chip blocks, EEPROM with its write cycle, LCD,
// LED timeline, the clock with its pending events), the fault switches and the trace
// hash. Restoring one and running on gives exactly what the original run gave.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sim/board.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/session.hpp"
#include "vboard/views/bus_decode.hpp"
#include "vboard/views/vcd.hpp"

namespace emu {

struct Snapshot {
    int boot = 0;  // the power-up it was taken in
    sim::Board::Snapshot board;
    Machine::State core;
    Faults faults;
    std::optional<std::string> fault;  // a core fault that had ended the run
    VcdRecorder::Mark vcd;
    BusRecord::Mark bus;

    sim::Cycles time() const { return core.timing.cycles; }
    std::uint64_t instructions() const { return core.timing.instructions; }
    // Memory it holds, roughly: what a history of them costs.
    std::size_t bytes() const;
};

}  // namespace emu

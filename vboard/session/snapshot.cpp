/*
 * Copies a session's whole state into one value and writes it back, into the same session or a
 * fresh one.
 */
#include "vboard/session/snapshot.hpp"

namespace emu {

std::size_t Snapshot::bytes() const {
    // Counts reserved capacity rather than elements in use; heap text in the optional fault string
    // is left out.
    return sizeof *this + core.sram.capacity() +
           core.exceptions.taken.capacity() * sizeof(std::uint64_t) +
           sim::Board::Models::heap_bytes(board) +
           bus.decoder.i2c.items.capacity() * sizeof(BusTransaction::Item);
}

Snapshot Session::save() const {
    if (!machine_) throw CoreFault("snapshot of a board that was never powered");
    Snapshot s;
    s.boot = boots_;
    s.board = board_->save();
    s.core = machine_->save();
    s.faults = options_.faults;
    s.fault = fault_;
    if (vcd_) s.vcd = vcd_->mark();
    if (bus_) s.bus = bus_->mark();
    return s;
}

void Session::restore(const Snapshot& s) {
    // A new session needs a machine to overwrite; what this power-up sets in board and core is
    // replaced below.
    if (!machine_) power_on();
    board_->restore(s.board);
    machine_->restore(s.core);
    // The device's own switches came back with its state.
    options_.faults = s.faults;
    fault_ = s.fault;
    if (vcd_) vcd_->rewind(s.vcd);
    if (bus_) bus_->rewind(s.bus);
    // Needed when machine_ already existed, as power_on is then skipped.
    powered_ = true;
}

}  // namespace emu

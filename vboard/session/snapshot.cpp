#include "vboard/session/snapshot.hpp"

namespace emu {

std::size_t Snapshot::bytes() const {
    std::size_t n = sizeof *this + core.sram.capacity() +
                    core.exceptions.taken.capacity() * sizeof(std::uint64_t);
    n += board.clock.pending.capacity() * sizeof(sim::Clock::Snapshot::Pending);
    n += board.led.timeline.capacity() * sizeof(sim::Led::Change);
    n += board.lcd.log.capacity() * sizeof(sim::St7565::Byte);
    n += board.lcd.reset_pulses.capacity() * sizeof(std::pair<sim::Cycles, sim::Cycles>);
    n += (board.ssp.tx.size() + board.ssp.rx.size()) * sizeof(std::uint16_t);
    n += board.i2c.sda_holders.capacity() * sizeof(int);
    for (const auto& [kind, e] : board.flags.entries()) {
        n += 64 + kind.capacity() + e.first_detail.capacity();  // a map node and its strings
    }
    return n;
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
    return s;
}

void Session::restore(const Snapshot& s) {
    if (!machine_) power_on();
    board_->restore(s.board);
    machine_->restore(s.core);
    // The device's own switches came back with its state.
    options_.faults = s.faults;
    fault_ = s.fault;
    if (vcd_) vcd_->rewind(s.vcd);
    powered_ = true;
}

}  // namespace emu

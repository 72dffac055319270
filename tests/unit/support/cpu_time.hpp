// Model time for the CPU: on the host nothing else moves the clock while the firmware
// polls a status register, so each register access lets a few core cycles pass first
// (an access and its loop cost about that many on the chip).
#pragma once

#include "sim/board.hpp"

inline void pass_time_per_access(sim::Board& board, sim::Cycles cycles = 4) {
    board.bus.before_access = [&board, cycles](std::uint32_t) { board.clock.advance(cycles); };
}

// A wait on a model that never answers ends the test with sim::BudgetExhausted.
inline constexpr std::uint64_t kAccessBudget = 20'000'000;

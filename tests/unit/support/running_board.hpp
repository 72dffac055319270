// A board brought to 72 MHz as board_init leaves it, with model time passing on every
// register access and a budget that ends a poll on a model that never answers.
#pragma once

#include "chip/cpu.hpp"
#include "tests/unit/support/board_fixture.hpp"
#include "tests/unit/support/cpu_time.hpp"

class RunningBoardTest : public BoardTest {
protected:
    RunningBoardTest() {
        pass_time_per_access(board);
        board.bus.set_budget(kAccessBudget);
        fw::cpu_init();
    }
};

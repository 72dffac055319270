// A fresh board per test, with the host register helpers routed to it.
// Tests spell register addresses themselves, apart from chip/regs/, so that they check it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/board.hpp"
#include "tests/unit/support/fake_delay.hpp"

class BoardTest : public ::testing::Test {
protected:
    BoardTest() {
        board.make_current();
        fake_delay::clock = &board.clock;
    }
    ~BoardTest() override { fake_delay::clock = nullptr; }

    // The accesses logged so far that touched addr, in order.
    std::vector<sim::Access> accesses_to(std::uint32_t addr) const {
        std::vector<sim::Access> out;
        for (const sim::Access& a : board.bus.log()) {
            if (a.addr == addr) out.push_back(a);
        }
        return out;
    }

    sim::Board board;
};

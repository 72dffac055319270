// The sub-commands, one file each; main.cpp only dispatches.
#pragma once

#include <optional>

#include "vboard/cli/options.hpp"

namespace vboard {

Command add_run(CLI::App& app);
Command add_bench(CLI::App& app);
Command add_serve(CLI::App& app);
Command add_sweep(CLI::App& app);

// run --gdb: the board halted at reset behind a GDB server until a client detaches (the
// board then runs on to its end) or a signal; show() prints the end and gives the status.
// fpb and dwt: the comparators a probe would have (nullopt: any number of points).
struct GdbArgs {
    int port = 0;
    std::optional<unsigned> fpb, dwt;
};
int serve_gdb(const GdbArgs& gdb, emu::Image& image, const emu::BootOptions& boot,
              const std::function<int(const emu::BootResult&)>& show);

}  // namespace vboard

// The sub-commands, one file each; main.cpp only dispatches.
#pragma once

#include "vboard/cli/options.hpp"

namespace vboard {

Command add_run(CLI::App& app);
Command add_bench(CLI::App& app);
Command add_serve(CLI::App& app);
Command add_sweep(CLI::App& app);

// run --gdb: the board halted at reset behind a GDB server until a client detaches (the
// board then runs on to its end) or a signal; show() prints the end and gives the status.
int serve_gdb(int port, emu::Image& image, const emu::BootOptions& boot,
              const std::function<int(const emu::BootResult&)>& show);

}  // namespace vboard

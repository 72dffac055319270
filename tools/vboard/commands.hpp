// The sub-commands, one file each; main.cpp only dispatches.
#pragma once

#include "tools/vboard/options.hpp"

namespace vboard {

Command add_run(CLI::App& app);
Command add_bench(CLI::App& app);
Command add_serve(CLI::App& app);
Command add_sweep(CLI::App& app);

}  // namespace vboard

// What the ELF's DWARF says of the code (read with libdw): the line table, an address
// range per row, and the functions that have code of their own, each with where it is
// declared. Coverage and the profile map the core's addresses through it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

struct DebugInfoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DebugInfo {
    struct Row {  // the instructions [addr, end) come from file:line
        std::uint32_t addr = 0, end = 0;
        std::uint32_t file = 0;  // into files
        int line = 0;
    };
    struct Function {
        std::string name;
        std::uint32_t file = 0;
        int line = 0;
        std::uint32_t low = 0, high = 0;  // its code: [low, high)
    };
    std::vector<std::string> files;   // absolute paths
    std::vector<Row> rows;            // by address
    std::vector<Function> functions;  // by low

    // The function whose code holds addr, or null (the vectors, a library's code).
    const Function* function_at(std::uint32_t addr) const;
};

// Throws DebugInfoError with one line naming the file when it has no DWARF to read.
DebugInfo read_debug_info(const std::string& elf_path);

}  // namespace emu

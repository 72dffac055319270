// ARM semihosting as a debugger serves it, for test images: `bkpt 0xab` with the
// operation in r0 and its argument in r1. The terminal calls write to the board's output,
// SYS_EXIT and SYS_EXIT_EXTENDED end the run with the program's status; any other
// operation answers -1, as a host without it would.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace emu {

class Machine;

class Semihosting {
public:
    enum Op : std::uint32_t {
        kWrite0 = 0x04,        // r1: a NUL-terminated string
        kWriteC = 0x03,        // r1: the address of one character
        kWrite = 0x05,         // r1: {handle, buffer, length}; answers the bytes not written
        kExit = 0x18,          // r1: the reason
        kExitExtended = 0x20,  // r1: {reason, status}
    };
    // The reason of a normal exit; any other is a failure (status 1).
    static constexpr std::uint32_t kApplicationExit = 0x20026;

    using Output = std::function<void(std::string_view)>;
    explicit Semihosting(Output out) : out_(std::move(out)) {}

    // A new power-up: nothing said, no exit.
    void reset() {
        said_to_ = 0;
        exit_.reset();
    }
    // One call of the core in m. Throws CoreFault for a pointer outside flash and SRAM.
    std::uint32_t call(Machine& m, std::uint32_t op, std::uint32_t arg);
    // The program's status once the core has made its exit call (and not gone back
    // before it).
    std::optional<int> exit_status(const Machine& m) const;

private:
    void say(const Machine& m, std::string_view text);

    Output out_;
    // Going back and running forward again makes the same calls at the same instruction
    // counts: what was said up to here is not said twice.
    std::uint64_t said_to_ = 0;
    struct Exit {
        int status;
        std::uint64_t at;
    };
    std::optional<Exit> exit_;
};

}  // namespace emu

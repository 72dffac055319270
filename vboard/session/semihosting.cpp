/*
 * Answers the calls a program makes to its debugger host: text goes out through out_, and an exit
 * request is kept until exit_status is asked. call picks the operation and fetches its arguments
 * with word and bytes, which throw CoreFault for an address outside flash and SRAM. Both say and
 * exit_status go by the machine's instruction count, so if that count goes back, text already
 * passed on is not repeated and a later exit does not yet show.
 */
#include "vboard/session/semihosting.hpp"

#include <string>
#include <vector>

#include "sim/hex.hpp"
#include "vboard/core/machine.hpp"

namespace emu {

namespace {

const char* name(std::uint32_t op) {
    switch (op) {
        case Semihosting::kWrite0:
            return "SYS_WRITE0";
        case Semihosting::kWriteC:
            return "SYS_WRITEC";
        case Semihosting::kWrite:
            return "SYS_WRITE";
        case Semihosting::kExitExtended:
            return "SYS_EXIT_EXTENDED";
        default:
            return "SYS_EXIT";
    }
}

// The end of the memory addr lies in, or 0 when it is neither flash nor SRAM: the
// debugger reads only memory, never a register block with its side effects.
std::uint32_t end_of_memory(std::uint32_t addr) {
    // An address below the base wraps to a huge unsigned value, so one comparison checks both
    // bounds.
    if (addr - kFlashBase < kFlashSize) return kFlashBase + kFlashSize;
    if (addr - kSramBase < kSramSize) return kSramBase + kSramSize;
    return 0;
}

std::vector<std::uint8_t> bytes(const Machine& m, std::uint32_t op, std::uint32_t addr,
                                std::uint32_t len, const char* what) {
    const std::uint32_t end = end_of_memory(addr);
    // Compares len with the room left, because addr + len could wrap past 32 bits and seem to fit.
    if (end == 0 || len > end - addr) {
        throw CoreFault(std::string("semihosting ") + name(op) + ": " + what + " at " +
                        sim::hex(addr) + " (" + std::to_string(len) +
                        " bytes) is not in flash or SRAM");
    }
    return m.read(addr, len);
}

// Lowest byte first: 78 56 34 12 in memory gives 0x12345678.
std::uint32_t word(const Machine& m, std::uint32_t op, std::uint32_t addr) {
    const std::vector<std::uint8_t> b = bytes(m, op, addr, 4, "its argument block");
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

}  // namespace

void Semihosting::say(const Machine& m, std::string_view text) {
    // At one instruction count only the first text is passed on.
    if (m.instructions() <= said_to_) return;
    said_to_ = m.instructions();
    if (out_) out_(text);
}

std::uint32_t Semihosting::call(Machine& m, std::uint32_t op, std::uint32_t arg) {
    switch (op) {
        case kWriteC: {
            const std::vector<std::uint8_t> c = bytes(m, op, arg, 1, "its character");
            say(m, std::string_view(reinterpret_cast<const char*>(c.data()), 1));
            return arg;
        }
        case kWrite0: {
            const std::uint32_t end = end_of_memory(arg);
            if (end == 0) bytes(m, op, arg, 1, "its string");  // throws
            // Reads to the end of the region and then looks for the zero byte; arg is known to lie
            // inside, so the subtraction cannot wrap.
            const std::vector<std::uint8_t> rest = m.read(arg, end - arg);
            std::size_t n = 0;
            while (n < rest.size() && rest[n] != 0) ++n;
            if (n == rest.size()) {
                throw CoreFault("semihosting SYS_WRITE0: the string at " + sim::hex(arg) +
                                " has no end before " + sim::hex(end));
            }
            say(m, std::string_view(reinterpret_cast<const char*>(rest.data()), n));
            return arg;
        }
        case kWrite: {
            const std::uint32_t handle = word(m, op, arg);
            const std::uint32_t buf = word(m, op, arg + 4);
            const std::uint32_t len = word(m, op, arg + 8);
            // The result counts bytes not written, so len means none and 0 means all.
            if (handle != 1 && handle != 2) return len;  // only the terminal's handles
            const std::vector<std::uint8_t> b = bytes(m, op, buf, len, "its buffer");
            say(m, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
            return 0;
        }
        case kExit:
        case kExitExtended: {
            // kExit carries the reason in arg itself; the extended call points to two words,
            // reason and status. A block of kApplicationExit and 3 gives status 3; any other
            // reason gives 1.
            const std::uint32_t reason = op == kExit ? arg : word(m, op, arg);
            int status = reason == kApplicationExit ? 0 : 1;
            if (op == kExitExtended && reason == kApplicationExit)
                status = int(word(m, op, arg + 4));
            exit_ = Exit{status, m.instructions()};
            return 0;
        }
        default:
            return 0xFFFFFFFF;
    }
}

std::optional<int> Semihosting::exit_status(const Machine& m) const {
    // exit_ is kept, so the status shows again once the count reaches it.
    if (!exit_ || m.instructions() < exit_->at) return std::nullopt;
    return exit_->status;
}

}  // namespace emu

/*
 * Drives a simulated board for a debugger: registers, memory, flash loading, breakpoints,
 * watchpoints, forward and backward runs, and the text commands of `monitor`. A forward run goes
 * from resume() through run_core(), which advances the board in slices and turns whatever ended
 * the run into a Stop, kept in last_. The list points_ outlives a power-up, so it is put on the
 * new core each time, while history_ holds what going backwards needs and is told when the
 * debugger changes the state. Flash commands gather in a staged copy that takes effect in
 * flash_done(). Once the end of a run has been told, reported_end_ and end_at_ remember it until a
 * reset or a trip back before it.
 */
#include "vboard/gdb/target.hpp"

#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "sim/board.hpp"
#include "sim/hex.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/core/symbols.hpp"

namespace emu::gdb {

namespace {

constexpr char kOffMessage[] = "the board is off: monitor reset or run powers it up";
constexpr char kPowerCutMessage[] = "the power was cut: monitor reset powers the board up again";

// A stop that says why in one line.
Stop said(Stop::Kind kind, std::string message) {
    Stop s;
    s.kind = kind;
    s.message = std::move(message);
    return s;
}

// GDB's register numbers (the target description's regnum) to Unicorn's.
constexpr int kUcRegs[kRegisters] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,     UC_ARM_REG_R3,  UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,     UC_ARM_REG_R8,  UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,       UC_ARM_REG_R12,    UC_ARM_REG_SP,  UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
// These are positions in kUcRegs and kRegNames, which therefore must keep the same order. From
// kPrimask up (19 to 22: the masks and CONTROL) write_register() takes no new value.
constexpr int kPc = 15, kXpsr = 16, kMsp = 17, kPrimask = 19;

// A slice of simulated time between looks at the debugger's socket.
constexpr sim::Cycles kSlice = 100 * sim::kCyclesPerMs;

// The subtraction is unsigned, so one comparison checks both ends: an address one below the base
// wraps to 0xFFFFFFFF, which is no smaller than the size.
bool in_flash(std::uint32_t a) { return a - kFlashBase < kFlashSize; }
bool in_sram(std::uint32_t a) { return a - kSramBase < kSramSize; }

// Finds the peripheral range that holds the address, or null. The callers here use it as a yes or
// no; the access itself goes over the machine's bus.
const sim::Bus::Range* register_range(const sim::Board& board, std::uint32_t a) {
    for (const sim::Bus::Range& r : board.bus.ranges()) {
        if (a - r.base < r.size) return &r;
    }
    return nullptr;
}

// Meant for data points: a breakpoint kind would come out as Access, so callers sort out Software
// and Hardware first.
Machine::Watch watch_kind(Point p) {
    return p == Point::Write  ? Machine::Watch::Write
           : p == Point::Read ? Machine::Watch::Read
                              : Machine::Watch::Access;
}

// Both sides become double before the division, so parts of a millisecond are kept for the
// messages.
double ms(sim::Cycles c) { return double(c) / double(sim::kCyclesPerMs); }

}  // namespace

// The shift turns megabytes into bytes: a history_mb of 64 gives 67108864. The constructor ends in
// reset(), so a new Target has a powered board standing at its start.
Target::Target(Session& session, Image& image)
    : session_(session), image_(image), history_(session.options().history_mb << 20) {
    reset();
}

// What has to be set up on a core that has just got power. The end watcher is made first because
// the history's bound is read from it: the moment of a planned power cut, or else the largest
// cycle count, which is no bound in practice. Clearing reported_end_ lets the new run tell its own
// end.
void Target::powered_up() {
    session_.board().scs.set_debugger(true, true);
    end_.emplace(session_);
    history_.set_until(end_->power_cut() ? end_->limit() : ~sim::Cycles{0});
    reported_end_.reset();
    last_ = {};
    apply_points();
    history_.reset(session_);
}

// The board comes up halted: a run behind the prompt ends here too. The debugger's points, the
// interrupt masking mode and a staged flash load are left as they are. Besides `monitor reset`, a
// register write that asks for a system reset leads here.
void Target::reset() {
    running_ = false;
    session_.power_on();
    powered_up();
}

// The points stay in points_ while the power is off, and the next powered_up() puts them on the
// core.
void Target::kill() {
    running_ = false;
    session_.power_off();
    last_ = said(Stop::Kind::Off, "the board is off");
}

// A new power-up is a new core: the points the debugger set go on it again.
void Target::apply_points() {
    // Software and hardware breakpoints go on the core in the same way; the difference matters
    // just for the limits and for what GDB is told at a stop. The addresses were already made even
    // by insert().
    Machine& m = session_.machine();
    for (const Inserted& p : points_) {
        if (p.kind == Point::Software || p.kind == Point::Hardware) {
            m.add_breakpoint(p.addr);
        } else {
            m.add_watch(p.addr, p.len, watch_kind(p.kind));
        }
    }
}

// Gives nothing when the board is off or the number is outside 0 to 22. For xPSR the low nine bits
// are exchanged for the machine's exception number: 0x61000003 with exception 15 active reads as
// 0x6100000F.
std::optional<std::uint32_t> Target::read_register(int n) const {
    if (!session_.powered() || n < 0 || n >= kRegisters) return std::nullopt;
    Machine& m = const_cast<Session&>(session_).machine();
    if (n == kPc) return m.pc();
    const std::uint32_t v = m.reg(kUcRegs[n]);
    // The exception number is the emulator's own state, not Unicorn's.
    if (n == kXpsr) return (v & ~0x1FFu) | m.ipsr();
    return v;
}

// Registers from PRIMASK up accept just the value they already hold: with PRIMASK at 0, writing 0
// succeeds and writing 1 fails, and neither touches the core. A write to MSP lands in SP.
bool Target::write_register(int n, std::uint32_t v) {
    if (!session_.powered() || n < 0 || n >= kRegisters) return false;
    // PRIMASK and the other masks and CONTROL are shown as the core holds them, but the
    // board's exception entry does not look at them: a write could not be kept true.
    if (n >= kPrimask) return read_register(n) == v;
    Machine& m = session_.machine();
    // One stack pointer: thread and handler mode both run on the main stack.
    m.set_core_reg(n == kMsp ? UC_ARM_REG_SP : kUcRegs[n], v);
    history_.note(session_, true);  // another run from here on
    return true;
}

// Reads as far as it can: when the range runs into a hole or a fault, the bytes before it are
// returned and the reply is shorter than asked. Nullopt means that not one byte could be read,
// which includes a length of 0. A single call may cross from one kind of memory into another,
// because each turn looks at its address afresh.
std::optional<std::vector<std::uint8_t>> Target::read_memory(std::uint32_t addr,
                                                             std::uint32_t len) {
    if (!session_.powered()) return std::nullopt;
    Machine& m = session_.machine();
    std::vector<std::uint8_t> out;
    while (out.size() < len) {
        const std::uint32_t a = addr + std::uint32_t(out.size());
        const std::uint32_t left = len - std::uint32_t(out.size());
        if (in_flash(a) || in_sram(a)) {
            // A piece stops at the end of its region. With 16 bytes asked from 4 bytes before the
            // end of SRAM, this turn takes 4, and the next turn decides what lies at the address
            // behind.
            const std::uint32_t end = in_flash(a) ? kFlashBase + kFlashSize : kSramBase + kSramSize;
            const std::uint32_t n = std::min(left, end - a);
            const std::vector<std::uint8_t> bytes = m.read(a, n);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else if (register_range(session_.board(), a)) {
            // The widest access the address and the length allow, as a probe makes it.
            const unsigned size = a % 4 == 0 && left >= 4 ? 4 : a % 2 == 0 && left >= 2 ? 2 : 1;
            // The width counts here, since reading a register can change the board. Seven bytes
            // from an address ending in 2 become three accesses: 2 bytes at 2, 4 bytes at 4 and 1
            // byte at 8.
            Machine::DebugAccess d;
            try {
                d = m.bus_read(a, size);
            } catch (const CoreFault&) {
                // The fault ends the read but is not passed on: what was gathered before it still
                // goes back to the caller.
                break;
            }
            // Lowest byte first, as the core sees memory: 0x12345678 is appended as 78 56 34 12.
            for (unsigned i = 0; i < size; ++i) out.push_back(std::uint8_t(d.value >> (8 * i)));
            noted(a, size, false, d);
        } else {
            break;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// What a debugger access did beyond reading or writing, for `monitor` to tell; one that
// changed the board's state starts another run from here, as the firmware's would.
void Target::noted(std::uint32_t addr, unsigned size, bool write, const Machine::DebugAccess& d) {
    // The line names the access by width and address, so several notes from one access can be told
    // together: a 4-byte read starts with "read of 32 bits at".
    const std::string what = (write ? "write of " : "read of ") + std::to_string(size * 8) +
                             " bits at " + sim::hex(addr);
    for (const std::string& n : d.notes) access_notes_.push_back(what + ": " + n);
    if (d.changed) {
        access_notes_.push_back(what + ": changed the board's state");
        // A read is entered in the history here because read_memory() does not do it. For a write
        // that went through, write_memory() makes one entry after its last access.
        if (!write) history_.note(session_, true);
    }
    if (access_notes_.size() > kAccessNotes) {
        // Drops the oldest notes and keeps the latest kAccessNotes of them, so a debugger that
        // polls a register cannot make the list grow without end.
        access_notes_.erase(access_notes_.begin(),
                            access_notes_.end() - std::ptrdiff_t(kAccessNotes));
    }
}

// Returns an empty string on success, else the reason as text. The start address alone picks the
// kind of memory, and unlike read_memory() a write does not go on from one region into the next.
std::string Target::write_memory(std::uint32_t addr, const std::string& bytes) {
    if (!session_.powered()) return "the board is off";
    Machine& m = session_.machine();
    const auto len = std::uint32_t(bytes.size());
    if (len == 0) return "";
    if (in_flash(addr)) return "flash takes no plain writes: load programs it";
    if (in_sram(addr)) {
        // Compares with the room left instead of adding addr and len, a sum that could wrap past 4
        // GB. Nothing is written when the data does not fit.
        if (len > kSramBase + kSramSize - addr) return "past the end of SRAM";
        m.write_ram(addr, bytes.data(), len);
        history_.note(session_, true);
        return "";
    }
    if (register_range(session_.board(), addr)) {
        for (std::uint32_t i = 0; i < len;) {
            const std::uint32_t a = addr + i, left = len - i;
            const unsigned size = a % 4 == 0 && left >= 4 ? 4 : a % 2 == 0 && left >= 2 ? 2 : 1;
            // Starts from zero because the copy fills just the low 1, 2 or 4 bytes: the bytes 34
            // 12 as a halfword give 0x1234 on a little-endian host.
            std::uint32_t v = 0;
            std::memcpy(&v, bytes.data() + i, size);
            try {
                noted(a, size, true, m.bus_write(a, v, size));
            } catch (const CoreFault& e) {
                // The accesses before the faulting one have already reached the bus and stay done.
                return e.what();
            }
            i += size;
        }
        // AIRCR's SYSRESETREQ: the chip resets, and the probe finds it halted.
        if (session_.board().scs.reset_requested()) {
            // No history entry is needed on this path: powered_up() has just started the history
            // afresh.
            reset();
            return "";
        }
        history_.note(session_, true);
        return "";
    }
    return "no memory at " + sim::hex(addr);
}

// Works on the staged copy, so neither the core nor read_memory() sees the erase before
// flash_done(). The in_flash() test comes first, which keeps the subtraction for the remaining
// room from going below zero. Address 0x1000 with length 0x2000 passes and clears two sectors to
// 0xFF; address 0x1800 is refused.
std::string Target::flash_erase(std::uint32_t addr, std::uint32_t len) {
    if (!in_flash(addr) || len > kFlashSize - (addr - kFlashBase)) return "outside flash";
    if (addr % kFlashSector != 0 || len % kFlashSector != 0) return "not whole 4 KB sectors";
    // The first erase or write of a load copies the whole flash; the ones after it build on that
    // copy.
    if (!staged_flash_) staged_flash_ = image_.flash;
    std::fill_n(staged_flash_->begin() + (addr - kFlashBase), len, std::uint8_t(0xFF));
    return "";
}

// Needs no alignment, but the sectors should have been erased before, since new bytes are ANDed
// into the old ones: 0x3C over an erased 0xFF gives 0x3C, while 0xF0 over 0x3C gives 0x30.
std::string Target::flash_write(std::uint32_t addr, const std::string& bytes) {
    const auto len = std::uint32_t(bytes.size());
    if (!in_flash(addr) || len > kFlashSize - (addr - kFlashBase)) return "outside flash";
    if (!staged_flash_) staged_flash_ = image_.flash;
    // Programming clears bits; only an erase sets them again.
    for (std::uint32_t i = 0; i < len; ++i) {
        (*staged_flash_)[addr - kFlashBase + i] &= static_cast<std::uint8_t>(bytes[i]);
    }
    return "";
}

// Makes the staged flash the image and hands it to the core. With nothing staged it does nothing,
// so calling it twice is harmless. The board is not reset here.
std::string Target::flash_done() {
    if (!staged_flash_) return "";
    // Has to be compared before the next line moves the staged copy away. Loading the same bytes
    // again leaves the symbols as they are.
    const bool changed = image_.flash != *staged_flash_;
    image_.flash = std::move(*staged_flash_);
    staged_flash_.reset();
    // Comes after the move because loaded_from() compares the file with image_.flash, which by now
    // must be the new contents.
    if (changed) follow_symbols();
    if (session_.powered()) {
        session_.machine().reload_flash(0, kFlashSize);
        // Snapshots hold no flash: a replay from before now would run the new code.
        history_.reset(session_);
    }
    return "";
}

// GDB's load writes the ELF's sections, not the padding between them that the file's
// segments carry: a byte still erased is no difference.
bool Target::loaded_from(const Image& file) const {
    // The test goes one way: an image byte of 0xFF matches whatever the file has, while 0x12
    // against 0x34 fails. A flash that is wholly erased therefore matches every file. Both images
    // are indexed alike, so their flash must have the same length.
    for (std::size_t i = 0; i < image_.flash.size(); ++i) {
        if (image_.flash[i] != 0xFF && image_.flash[i] != file.flash[i]) return false;
    }
    return true;
}

// GDB's load sends the flash and no symbols. A rebuilt image is the ELF at the path the
// board started from: when that file holds what was loaded, its symbols are the image's.
// Else the old symbols name places in code that is gone, and the board goes without.
void Target::follow_symbols() {
    if (image_.kind == Image::Kind::Elf) {
        try {
            Image fresh = load_image(image_.path);
            if (fresh.kind == Image::Kind::Elf && loaded_from(fresh)) {
                // Just the symbols are taken from the file. The flash stays what GDB sent, which
                // may lack the file's padding.
                image_.symbols = std::move(fresh.symbols);
                session_.symbols_changed();
                return;
            }
        } catch (const ImageError&) {
        }
    }
    // Reached when the board did not start from an ELF, when the file cannot be loaded or when its
    // bytes differ. Without symbols there is nothing to drop and nothing to tell.
    if (image_.symbols.empty()) return;
    // The list is emptied before the session is told, so what the session looks up afterwards
    // comes from the new state.
    image_.symbols.clear();
    session_.symbols_changed();
    std::fprintf(stderr, "vboard: the loaded image is not %s: its symbols are unknown\n",
                 image_.path.empty() ? "the board's image file" : image_.path.c_str());
    for (const std::string& note : symbol_notes(image_, SymbolReader::Boot)) {
        std::fprintf(stderr, "%s\n", note.c_str());
    }
}

// Adds a point to the list and, if there is power, to the core. False tells GDB that the point
// cannot be had. Breakpoint addresses lose their lowest bit, the Thumb mark of a code pointer:
// 0x1235 becomes 0x1234, the form in which remove() looks them up too.
bool Target::insert(Point p, std::uint32_t addr, std::uint32_t len) {
    const bool code = p == Point::Software || p == Point::Hardware;
    if (!code && (len == 0 || addr + len < addr)) return false;  // nothing, or past 4 GB
    if (code) addr &= ~1u;
    for (const Inserted& i : points_) {
        // A repeated insert succeeds without a second entry, so one remove() takes the point away
        // again. This comes before the limits, so a repeat does not count against them. For
        // breakpoints the length is ignored.
        if (i.kind == p && i.addr == addr && (code || i.len == len)) return true;
    }
    if (!within_limits(p, addr, len)) return false;
    // Recorded before the power is looked at: a point set while the board is off goes on the core
    // at the next power-up, through apply_points().
    points_.push_back({p, addr, len});
    if (!session_.powered()) return true;
    Machine& m = session_.machine();
    if (code) m.add_breakpoint(addr);
    else m.add_watch(addr, len, watch_kind(p));
    return true;
}

// A breakpoint outside SRAM takes an FPB comparator (a probe writes BKPT only into RAM);
// a watchpoint takes a DWT comparator, whose address mask covers one aligned power of two.
bool Target::within_limits(Point p, std::uint32_t addr, std::uint32_t len) const {
    // Tells whether one more point of this class fits. Without a limit for the class, or for a
    // breakpoint in SRAM, there is nothing to count.
    const bool code = p == Point::Software || p == Point::Hardware;
    const std::optional<unsigned> limit = code ? limits_.fpb : limits_.dwt;
    if (!limit || (code && in_sram(addr))) return true;
    // A power of two has a single bit set: 8 & 7 is 0, while 6 & 5 is 4, so a length of 6 is
    // refused. Length 8 at an address ending in 4 is refused as well, being unaligned. The length
    // cannot be 0 in the remainder, since insert() turned that away.
    if (!code && ((len & (len - 1)) != 0 || len > 0x8000 || addr % len != 0)) return false;
    // Counts the entries that already hold a comparator of the same class. Breakpoints in SRAM are
    // left out; a software and a hardware breakpoint at one flash address count as two.
    const auto used = std::count_if(points_.begin(), points_.end(), [&](const Inserted& i) {
        const bool c = i.kind == Point::Software || i.kind == Point::Hardware;
        return c == code && !(c && in_sram(i.addr));
    });
    return std::size_t(used) < *limit;
}

// Succeeds on every path, also for a point that is not there. The match must be the same as in
// insert(), or entries could not be found again.
bool Target::remove(Point p, std::uint32_t addr, std::uint32_t len) {
    const bool code = p == Point::Software || p == Point::Hardware;
    if (code) addr &= ~1u;
    auto it = std::find_if(points_.begin(), points_.end(), [&](const Inserted& i) {
        return i.kind == p && i.addr == addr && (code || i.len == len);
    });
    if (it == points_.end()) return true;  // GDB removes what it may never have inserted
    // Erased first, so that the search below sees just the points that remain.
    points_.erase(it);
    if (!session_.powered()) return true;
    Machine& m = session_.machine();
    if (code) {
        // A Z0 and a Z1 at one address share the core's stop.
        const bool other = std::any_of(points_.begin(), points_.end(), [&](const Inserted& i) {
            return (i.kind == Point::Software || i.kind == Point::Hardware) && i.addr == addr;
        });
        if (!other) m.remove_breakpoint(addr);
    } else {
        m.remove_watch(addr, len, watch_kind(p));
    }
    return true;
}

// The time is the board's present one, so the text fits only while the board still stands where
// the run ended.
std::string Target::describe_end(BootResult::End end) const {
    char buf[160];
    const double t = ms(session_.now());
    switch (end) {
        case BootResult::End::Idle:
            std::snprintf(buf, sizeof buf, "the core idles in its final loop (%.3f ms)", t);
            break;
        case BootResult::End::Blinking:
            std::snprintf(buf, sizeof buf, "the LED has blinked its code (%.3f ms)", t);
            break;
        case BootResult::End::PowerCut:
            std::snprintf(buf, sizeof buf, "power cut at %.3f ms: monitor reset powers up again",
                          t);
            break;
        case BootResult::End::Exit:
            std::snprintf(buf, sizeof buf, "the image exited with status %d (%.3f ms)",
                          session_.exit_status().value_or(0), t);
            break;
        // Ends without a case of their own are told as the time limit.
        default:
            std::snprintf(buf, sizeof buf, "time limit reached (%.3f ms)", t);
            break;
    }
    return buf;
}

// A stop at a breakpoint or watchpoint as GDB is told it: which kind of point, and for
// a watchpoint the address and whether it was the write, read or access kind that hit.
void Target::point_stop(const Machine::DebugStop& d, Stop& stop) const {
    // A breakpoint counts as hardware unless a software one is set at the pc, so with both kinds
    // at one address GDB is told of the software one.
    if (d.why == Machine::DebugStop::Why::Breakpoint) {
        stop.kind = Stop::Kind::Breakpoint;
        const std::uint32_t pc = session_.machine().pc();
        stop.hardware = std::none_of(points_.begin(), points_.end(), [&](const Inserted& i) {
            return i.kind == Point::Software && i.addr == pc;
        });
        return;
    }
    stop.kind = Stop::Kind::Watch;
    stop.data_addr = d.data_addr;
    // 'a' is the answer when no more exact point fits. An Access entry does not end the search:
    // with an access and a write point on the same word, a write is told as 'w' and a read as 'a'.
    // Among exact matches the one inserted first ends the loop.
    stop.watch = 'a';
    for (const Inserted& i : points_) {
        if (d.data_addr < i.addr || d.data_addr - i.addr >= i.len) continue;
        if (i.kind == Point::Write && d.write) stop.watch = 'w';
        else if (i.kind == Point::Read && !d.write) stop.watch = 'r';
        else continue;
        break;
    }
}

// The image's semihosting exit, as GDB is told a process's: with its status.
Stop Target::exited(BootResult::End end) const {
    Stop s = said(Stop::Kind::Exit, describe_end(end));
    s.status = session_.exit_status().value_or(0);
    return s;
}

// The way into a forward run, which settles how interrupts are treated around run_core(). In mode
// Off, or without power, run_core() is called directly.
Stop Target::resume(bool step, const std::function<bool()>& interrupted) {
    running_ = false;
    if (!session_.powered() || mask_isr_ == MaskIsr::Off) return run_core(step, interrupted, true);
    Machine& m = session_.machine();
    // Handlers run ahead of the step just when one is due and the core is in thread mode. A step
    // about to be absorbed must not come here: it is answered without moving the core, and running
    // handlers would move it.
    if (step && mask_isr_ == MaskIsr::Auto && !absorb_step_ && !m.in_handler() &&
        m.exception_due() && !session_.fault()) {
        if (std::optional<Stop> s = run_handlers(interrupted)) return *s;
    }
    // A step masks exceptions in the three modes that get this far (Auto, On, StepOnly); a
    // continue masks them in mode On alone.
    m.set_exceptions_masked(step || mask_isr_ == MaskIsr::On);
    Stop s = run_core(step, interrupted, true);
    // The mask lasts for this one run. Left on, it would also hold back interrupts in runs that do
    // not come through here, such as run_to_end().
    m.set_exceptions_masked(false);
    // An interrupt held back is a difference from a plain run: another run from here.
    if (session_.powered() && m.exception_due()) history_.note(session_, true);
    return s;
}

// What falls due at a step runs to its return first, as OpenOCD does it: a breakpoint
// at the stepped instruction, where the last handler returns to. Nullopt: back there; a
// breakpoint in a handler, the run's end or a fault stop there instead.
std::optional<Stop> Target::run_handlers(const std::function<bool()>& interrupted) {
    // Uses a breakpoint of its own at the pc, placed on the core but not in points_. If the
    // debugger already has one there, that one serves and is left in place; removing it would lose
    // the debugger's point.
    Machine& m = session_.machine();
    const std::uint32_t pc = m.pc();
    const bool own = std::none_of(points_.begin(), points_.end(), [&](const Inserted& i) {
        return (i.kind == Point::Software || i.kind == Point::Hardware) && i.addr == pc;
    });
    if (own) m.add_breakpoint(pc);
    // Tells run_core() not to skip loop passes: points_ may be empty although a breakpoint is on
    // the core.
    running_handlers_ = true;
    Stop s = run_core(false, interrupted, false);
    running_handlers_ = false;
    if (own && session_.powered()) m.remove_breakpoint(pc);
    // The handler test matters because a handler may itself execute the instruction at pc, for
    // instance in a shared function. That stop is not the return to the stepped code and goes to
    // the debugger.
    if (s.kind == Stop::Kind::Breakpoint && m.pc() == pc && !m.in_handler()) return std::nullopt;
    return s;
}

// Runs the core until something worth telling happens, and keeps the answer in last_.
// over_breakpoint is true for the debugger's own resumes and false from run_handlers(), whose run
// is meant to end at a breakpoint on the present pc.
Stop Target::run_core(bool step, const std::function<bool()>& interrupted, bool over_breakpoint) {
    if (!session_.powered()) return last_ = said(Stop::Kind::Off, kOffMessage);
    Stop stop;
    Machine& m = session_.machine();
    if (session_.fault()) return last_ = said(Stop::Kind::Fault, *session_.fault());
    if (reported_end_ == BootResult::End::PowerCut)
        return last_ = said(Stop::Kind::End, kPowerCutMessage);
    // A fault, a power cut and an exit are final: another resume repeats the same stop without
    // moving the core. After the other ends the board may run on, and since reported_end_ stays
    // set, the loop below no longer looks for an end.
    if (reported_end_ == BootResult::End::Exit) return last_ = exited(*reported_end_);

    // GDB takes ARM watchpoints to stop before the access and steps over it itself; this
    // board, like the Cortex-M3's own watchpoint unit, stops after it. That one step of
    // GDB's is taken as done, so the stop stays where the access was.
    if (std::exchange(absorb_step_, false) && step) {
        // The flag was cleared by the exchange even if this is a continue, which then runs as
        // asked. So at most the one resume right after a watchpoint stop is absorbed.
        stop.kind = Stop::Kind::Step;
        return last_ = stop;
    }
    m.resume(over_breakpoint);
    if (step && m.step_in_it_block()) {
        // One instruction exactly, also inside the block.
        session_.run_to_instruction(m.instructions() + 1, interrupted);
        history_.note(session_);
        stop.kind = Stop::Kind::Step;
        if (session_.fault()) stop = said(Stop::Kind::Fault, *session_.fault());
        return last_ = stop;
    }
    // Skipped loop passes would pass breakpoints and accesses unseen.
    m.set_fast_forward(session_.options().fast_forward && points_.empty() && !step &&
                       !running_handlers_);
    m.set_stepping(step);
    // The second argument is false while the core runs and true while it stands. It is set back
    // after the loop, whose normal way out is the single break at its end.
    session_.board().scs.set_debugger(true, false);
    bool asked = false;
    for (;;) {
        const sim::Cycles now = session_.now();
        // The slice ends at the next snapshot if that comes sooner, but goes at least one cycle
        // on: at cycle 1000 with a snapshot due at 900 it runs to 1001. Without that floor the
        // loop could stand still.
        sim::Cycles until = std::min(now + kSlice, std::max(now + 1, history_.next_due()));
        // The end of the run may fall within a slice, and the board must not go past it before it
        // has been told.
        if (!reported_end_) until = std::min(until, end_->limit());
        session_.run_until(until, [&] {
            // A yes is kept in asked, so the decision after the slice does not depend on the
            // callback saying yes a second time.
            if (interrupted && interrupted()) asked = true;
            return asked || (!reported_end_ && end_->reached());
        });
        // Comes right after the slice, which was cut at next_due() for this purpose.
        history_.note(session_);
        const Machine::DebugStop& d = m.debug_stop();
        // The order decides what is told when several things hold at once: a fault goes before all
        // else, and a Ctrl-C comes last, so a breakpoint reached in the same slice is told as a
        // breakpoint.
        if (session_.fault()) {
            stop = said(Stop::Kind::Fault, *session_.fault());
        } else if (!reported_end_ && session_.exit_status()) {
            reported_end_ = BootResult::End::Exit;
            // Kept for travelled(), which compares it with the instruction count after a trip to
            // tell whether the end still lies behind.
            end_at_ = m.instructions();
            stop = exited(*reported_end_);
        } else if (d.why == Machine::DebugStop::Why::Step) {
            stop.kind = Stop::Kind::Step;
        } else if (d.why == Machine::DebugStop::Why::Breakpoint ||
                   d.why == Machine::DebugStop::Why::Watch) {
            point_stop(d, stop);
        } else if (!reported_end_ && end_->end()) {
            reported_end_ = end_->end();
            end_at_ = m.instructions();
            stop.kind = Stop::Kind::End;
            stop.message = describe_end(*reported_end_);
        } else if (asked) {
            stop.kind = Stop::Kind::Interrupt;
        } else {
            // Just the slice was used up, so the board goes on.
            continue;
        }
        break;
    }
    m.set_stepping(false);
    session_.board().scs.set_debugger(true, true);
    // Set for a watchpoint stop alone; the next resume reads it and clears it.
    absorb_step_ = stop.kind == Stop::Kind::Watch;
    return last_ = stop;
}

// Back before the run's end, it is still to come: continue and detach reach it again.
// Back before a change of the debugger's, the change is undone.
void Target::travelled() {
    if (!session_.powered()) return;
    // Done before the fault check, so it also applies when the trip ended on a fault.
    history_.undo_changes_after(session_.machine().instructions());
    if (session_.fault()) return;
    // With an end told at instruction 5000, a trip to 5000 or later keeps it. A trip to 4000
    // forgets it and makes a new end watcher from the board as it now stands.
    if (reported_end_ && session_.machine().instructions() >= end_at_) return;
    reported_end_.reset();
    end_.emplace(session_);
}

// A goto that ran up to the power cut: the cut has come, as a continue would report it.
bool Target::cut_reached() {
    // An end already told needs no new search; it counts here just if it was the cut.
    if (reported_end_) return reported_end_ == BootResult::End::PowerCut;
    if (!end_->power_cut() || session_.now() < end_->limit()) return false;
    // Recorded as told, so the next resume answers that the power was cut and does not run past
    // that moment.
    reported_end_ = BootResult::End::PowerCut;
    end_at_ = session_.machine().instructions();
    return true;
}

// Goes one instruction back for a step, or to the latest breakpoint or watchpoint hit before the
// present place. The history does the moving, and its callback decides which stops count.
Stop Target::reverse(bool step, const std::function<bool()>& interrupted) {
    running_ = false;
    if (!session_.powered()) return last_ = said(Stop::Kind::Off, kOffMessage);
    Stop stop;
    Machine& m = session_.machine();
    m.set_stepping(false);
    // A step still to be absorbed belonged to the watchpoint stop the board is now leaving.
    absorb_step_ = false;
    const std::uint64_t here = m.instructions();
    stop.kind = Stop::Kind::Step;
    // At the start of what is recorded there is nowhere to go. This test also keeps here - 1 from
    // going below zero.
    if (here <= history_.first()) {
        stop.history_begin = true;
    } else if (step) {
        history_.go_to(session_, here - 1, interrupted);
    } else {
        Machine::DebugStop hit;
        const auto at = history_.last_stop_before(
            session_,
            [&] {
                const Machine::DebugStop& d = m.debug_stop();
                if (d.why != Machine::DebugStop::Why::Breakpoint &&
                    d.why != Machine::DebugStop::Why::Watch) {
                    return false;
                }
                // Copied at the moment of the hit, because point_stop() needs it after the search,
                // when the core may have been moved again.
                hit = d;
                return true;
            },
            interrupted);
        // Without a hit there are two answers: the search was interrupted, or it came to the
        // beginning of the history.
        if (at) point_stop(hit, stop);
        else if (interrupted && interrupted()) stop.kind = Stop::Kind::Interrupt;
        else stop.history_begin = true;
    }
    travelled();
    if (session_.fault()) stop = said(Stop::Kind::Fault, *session_.fault());
    return last_ = stop;
}

// Lets the board finish without a debugger. The points are taken off the core and out of the list,
// so a later power-up does not bring them back. A board without power counts as cut.
BootResult::End Target::run_to_end(const std::function<bool()>& interrupted) {
    if (!session_.powered()) return BootResult::End::PowerCut;
    Machine& m = session_.machine();
    for (const Inserted& p : points_) {
        if (p.kind == Point::Software || p.kind == Point::Hardware) m.remove_breakpoint(p.addr);
        else m.remove_watch(p.addr, p.len, watch_kind(p.kind));
    }
    points_.clear();
    // An end GDB was shown has happened: the run is over.
    if (reported_end_) return *reported_end_;
    m.resume();
    m.set_fast_forward(session_.options().fast_forward);
    bool asked = false;
    // One run straight to the limit, with no slices and no snapshots on the way: nobody is left to
    // go backwards.
    session_.run_until(end_->limit(), [&] {
        if (interrupted && interrupted()) asked = true;
        return asked || end_->reached();
    });
    // An interrupt is told even if an end was reached in the same run; without either, the limit
    // was reached.
    if (asked) return BootResult::End::Interrupted;
    return end_->end().value_or(BootResult::End::TimeLimit);
}

namespace {

// Sixteen rows of sixteen bytes, with labels from 00: to f0:. A row takes 51 characters, well
// within the line buffer.
std::string hex_dump(const std::array<std::uint8_t, 256>& bytes) {
    std::string out;
    char line[128];
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        int n = std::snprintf(line, sizeof line, "%02zx:", row);
        for (std::size_t i = 0; i < 16; ++i) {
            n += std::snprintf(line + n, sizeof line - std::size_t(n), " %02x", bytes[row + i]);
        }
        out += line;
        out += '\n';
    }
    return out;
}

// GDB shows the registers it read before a command moved the core; a monitor reply
// cannot make it read them again.
constexpr char kFlushRegs[] =
    "(GDB still shows the registers of before: `maintenance flush register-cache` reads "
    "them again)\n";

// The register names OpenOCD's `reg` shows, by GDB's numbers.
constexpr const char* kRegNames[kRegisters] = {
    "r0",   "r1",  "r2",  "r3",      "r4",      "r5",        "r6",     "r7",
    "r8",   "r9",  "r10", "r11",     "r12",     "sp",        "lr",     "pc",
    "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};

// A number as OpenOCD takes one: decimal, 0x hex or 0 octal, all of the word.
std::optional<std::uint32_t> number(const std::string& s) {
    // strtoull would take a sign and wrap a negative number, so "-18446744073709551615" would pass
    // as 1. Signs are therefore refused before the call.
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // The word must be used up and fit 32 bits: "0x20" gives 32, "010" gives 8, while "12k" and
    // "0x100000000" are refused.
    if (errno == ERANGE || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
    return std::uint32_t(v);
}

}  // namespace

// The one table behind dispatch, the help list, the usage line and the list of names, so a new
// command needs a row here and its method. The flag says whether it may run with the power off;
// where it is false, monitor() answers first and the method can use the machine without checking.
std::span<const MonitorCommand> Target::monitor_commands() {
    static constexpr MonitorCommand kCommands[] = {
        {"reset",
         {{{"reset",
            "power-cycle the board (same EEPROM), halted at the reset handler; reset halt "
            "and reset init too"},
           {"reset run", "the same, and the board runs on behind GDB's prompt"}}},
         true,
         &Target::monitor_reset},
        {"lcd", {{{"lcd", "the LCD picture and its text"}}}, false, &Target::monitor_lcd},
        {"led",
         {{{"led", "the LED's timeline and the blink code so far"}}},
         false,
         &Target::monitor_led},
        {"eeprom", {{{"eeprom", "the EEPROM's 256 bytes"}}}, true, &Target::monitor_eeprom},
        {"time",
         {{{"time", "simulated time, instructions, SysTicks"}}},
         false,
         &Target::monitor_time},
        {"fault",
         {{{"fault", "the fault switches and their state"},
           {"fault NAME on|off", "throw a fault switch at this instant"}}},
         true,
         &Target::monitor_fault},
        {"goto",
         {{{"goto 12.5ms", "to the first instruction at or after that simulated time"},
           {"goto #1000000", "to exactly that many instructions since power-up"}}},
         false,
         &Target::monitor_goto},
        {"history",
         {{{"history", "the snapshot points that going backwards restores"}}},
         false,
         &Target::monitor_history},
        {"halt",
         {{{"halt", "stop the core after reset run (else it is halted already)"}}},
         false,
         &Target::monitor_halt},
        {"resume",
         {{{"resume", "run on to a breakpoint, a watchpoint or the run's end"},
           {"resume ADDR", "the same from ADDR"}}},
         false,
         &Target::monitor_resume},
        {"mdw", {{{"mdw ADDR [COUNT]", "COUNT words from ADDR"}}}, false, &Target::monitor_mdw},
        {"mdh", {{{"mdh ADDR [COUNT]", "COUNT halfwords"}}}, false, &Target::monitor_mdh},
        {"mdb", {{{"mdb ADDR [COUNT]", "COUNT bytes"}}}, false, &Target::monitor_mdb},
        {"mww",
         {{{"mww ADDR VALUE [COUNT]", "write a word, COUNT times"}}},
         false,
         &Target::monitor_mww},
        {"mwh", {{{"mwh ADDR VALUE [COUNT]", "a halfword"}}}, false, &Target::monitor_mwh},
        {"mwb", {{{"mwb ADDR VALUE [COUNT]", "a byte"}}}, false, &Target::monitor_mwb},
        {"reg",
         {{{"reg [NAME]", "the core's registers, or one"}, {"reg NAME VALUE", "set one"}}},
         false,
         &Target::monitor_reg},
        {"version", {{{"version", "what answers here"}}}, true, &Target::monitor_version},
        {"flash",
         {{{"flash banks", "the flash bank"}, {"flash info 0", "its sectors"}}},
         true,
         &Target::monitor_flash},
        {"cortex_m",
         {{{"cortex_m maskisr", "how a step treats the interrupts that fall due"},
           {"cortex_m maskisr auto|on|off|steponly",
            "auto: run them to their end, then step; on: masked while GDB runs the core; off: "
            "step into them; steponly: masked during steps"}}},
         true,
         &Target::monitor_cortex_m},
        {"arm",
         {{{"arm semihosting", "whether bkpt 0xab is a semihosting call (else it faults)"},
           {"arm semihosting enable|disable", "switch it, for this power-up and the next"}}},
         true,
         &Target::monitor_arm},
        {"accesses",
         {{{"accesses", "what GDB's latest register reads and writes did beyond the value"}}},
         false,
         &Target::monitor_accesses},
        {"coverage",
         {{{"coverage FILE", "write the lines, functions and branches run so far (lcov)"}}},
         true,
         &Target::monitor_coverage},
        {"profile",
         {{{"profile FILE", "write the cycles so far by call stack (folded), the top ten"}}},
         true,
         &Target::monitor_profile},
        {"help", {{{"help", "this list"}}}, true, &Target::monitor_help},
    };
    return kCommands;
}

// Splits the line at white space, so an argument cannot contain a space. No words at all gives the
// help. A method returns its reply, or nullopt for arguments it does not understand, which becomes
// the usage line built below.
std::string Target::monitor(const std::string& command, const std::function<bool()>& interrupted) {
    std::istringstream in(command);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return *monitor_help({}, interrupted);
    const std::span<const MonitorCommand> commands = monitor_commands();
    const auto c = std::find_if(commands.begin(), commands.end(),
                                [&](const MonitorCommand& m) { return m.name == w[0]; });
    if (c == commands.end()) {
        std::string names;
        for (const MonitorCommand& m : commands) {
            names += (names.empty() ? "" : ", ") + std::string(m.name);
        }
        return "unknown monitor command: " + w[0] + "; the commands are: " + names + "\n";
    }
    if (!session_.powered() && !c->when_off)
        return "the board is off: monitor reset powers it up\n";
    const Args args(w.begin() + 1, w.end());
    if (std::optional<std::string> out = (this->*c->run)(args, interrupted)) return *out;
    std::string usage = "usage:";
    for (const MonitorCommand::Form& f : c->forms) {
        if (f.usage.empty()) continue;
        // "usage:" has 6 characters, so a longer text means that one form is already in it. For
        // reset this gives "usage: monitor reset | monitor reset run".
        usage += (usage.size() > 6 ? " | monitor " : " monitor ") + std::string(f.usage);
    }
    return usage + "\n";
}

// The first pass finds the longest usage, the second pads to it. At a width of 37, "lcd" gets 36
// spaces, so the help texts start in one column.
std::optional<std::string> Target::monitor_help(const Args&, const Asked&) {
    std::size_t width = 0;
    for (const MonitorCommand& c : monitor_commands()) {
        for (const MonitorCommand::Form& f : c.forms) width = std::max(width, f.usage.size());
    }
    std::string out;
    for (const MonitorCommand& c : monitor_commands()) {
        for (const MonitorCommand::Form& f : c.forms) {
            if (f.usage.empty()) continue;
            out += "monitor " + std::string(f.usage);
            out.append(width + 2 - f.usage.size(), ' ');
            out += std::string(f.help) + "\n";
        }
    }
    return out + "the fault switches: " + fault_names() + "\n";
}

// "halt" and "init" do the same as no argument; other words give the usage line, and the board is
// left alone.
std::optional<std::string> Target::monitor_reset(const Args& args, const Asked&) {
    if (args.size() > 1 ||
        (args.size() == 1 && args[0] != "halt" && args[0] != "init" && args[0] != "run")) {
        return std::nullopt;
    }
    reset();
    if (args.empty() || args[0] != "run") return "board reset: halted at the reset handler\n";
    // Set after reset(), which clears it. The board does not move here yet: the flag marks it as
    // running, and run_on() carries it forward.
    running_ = true;
    return "board reset and running: monitor halt, or continue and Ctrl-C, stops it\n";
}

std::optional<std::string> Target::monitor_lcd(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    const BootResult r = session_.snapshot_result();
    std::string out = to_terminal(r.picture);
    if (!r.lcd_visible) out += "(the panel shows nothing: display off, unpowered or in reset)\n";
    if (r.text) {
        for (int row = 0; row < kTextRows; ++row) out += "  |" + r.text->row(row) + "|\n";
    } else {
        out += "(no font_8x16 in the image: LCD text unknown)\n";
    }
    return out;
}

std::optional<std::string> Target::monitor_led(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    const BootResult r = session_.snapshot_result();
    if (r.led.empty()) return "the LED has not changed since power-up\n";
    return describe_timeline(r.led, 40) + "blink code: " + r.blinks.describe() + "\n";
}

std::optional<std::string> Target::monitor_eeprom(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    return hex_dump(session_.eeprom());
}

std::optional<std::string> Target::monitor_time(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    Machine& m = session_.machine();
    char buf[200];
    // 15 is the exception number of SysTick in the ARMv7-M architecture.
    std::snprintf(buf, sizeof buf, "%.6f ms simulated, %llu instructions, %llu SysTicks\n",
                  ms(session_.now()), static_cast<unsigned long long>(m.instructions()),
                  static_cast<unsigned long long>(m.exceptions_taken(15)));
    return buf;
}

namespace {

// Words the stops that carry no message of their own; for the rest the message is the line. Both
// callers resume without stepping, so a plain step does not come up.
std::string stop_line(const Stop& s, std::uint32_t pc) {
    if (s.kind == Stop::Kind::Breakpoint) return "stopped at a breakpoint at " + sim::hex(pc);
    if (s.kind == Stop::Kind::Watch) return "stopped at a watchpoint on " + sim::hex(s.data_addr);
    if (s.kind == Stop::Kind::Interrupt) return "interrupted at " + sim::hex(pc);
    return s.message;
}

}  // namespace

// GDB waits for no stop: the line goes to vboard's own output.
Stop Target::run_on(const std::function<bool()>& interrupted) {
    // resume() clears running_, so it is set again here when the run was merely interrupted: the
    // caller can look at its packets and call again. Another kind of stop leaves the board halted
    // for good.
    Stop s = resume(false, interrupted);
    running_ = s.kind == Stop::Kind::Interrupt;
    if (!running_) {
        std::fprintf(stderr, "vboard: the board running behind GDB's prompt halted: %s\n",
                     stop_line(s, session_.machine().pc()).c_str());
    }
    return s;
}

std::optional<std::string> Target::monitor_halt(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    // The core moves only inside a run call, so halting means clearing the flag. The hint about
    // stale registers is added just if the board had been running, since otherwise GDB's copy
    // still holds.
    if (running_) {
        running_ = false;
        return "target halted, pc " + sim::hex(session_.machine().pc()) + "\n" + kFlushRegs;
    }
    return "target halted, pc " + sim::hex(session_.machine().pc()) + "\n";
}

// Does not return before the run stops, with the interrupt callback as the way out. An address
// that does not parse gives the usage line before anything has moved.
std::optional<std::string> Target::monitor_resume(const Args& args, const Asked& interrupted) {
    if (args.size() > 1) return std::nullopt;
    if (args.size() == 1) {
        const auto addr = number(args[0]);
        if (!addr) return std::nullopt;
        write_register(kPc, *addr);
    }
    const Stop s = resume(false, interrupted);
    return "running: " + stop_line(s, session_.machine().pc()) + "\n" + kFlushRegs;
}

// OpenOCD's layout: the address, then 32 bytes a line in units of the access.
std::optional<std::string> Target::monitor_mdw(const Args& a, const Asked&) { return md(a, 4); }
std::optional<std::string> Target::monitor_mdh(const Args& a, const Asked&) { return md(a, 2); }
std::optional<std::string> Target::monitor_mdb(const Args& a, const Asked&) { return md(a, 1); }
std::optional<std::string> Target::monitor_mww(const Args& a, const Asked&) { return mw(a, 4); }
std::optional<std::string> Target::monitor_mwh(const Args& a, const Asked&) { return mw(a, 2); }
std::optional<std::string> Target::monitor_mwb(const Args& a, const Asked&) { return mw(a, 1); }

// Takes 1 to 65536 units. The alignment test ensures that a unit is fetched by a single access of
// its own width, which matters for registers; mdh on a register makes 16-bit reads.
std::optional<std::string> Target::md(const Args& args, unsigned size) {
    if (args.empty() || args.size() > 2) return std::nullopt;
    const auto addr = number(args[0]);
    const auto count = args.size() == 2 ? number(args[1]) : std::optional<std::uint32_t>(1);
    if (!addr || !count || *count == 0 || *count > 0x10000) return std::nullopt;
    if (*addr % size != 0) return "address " + sim::hex(*addr) + " is not aligned\n";
    std::string out;
    char buf[16];
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t a = *addr + i * size;
        // Starts a new line after 32 bytes: 8 words, 16 halfwords or 32 bytes. For words, unit 8
        // opens the line at the address plus 0x20.
        if (i % (32 / size) == 0) out += (i ? "\n" : "") + sim::hex(a) + ":";
        const auto bytes = read_memory(a, size);
        // What was read before the failure is still shown, with the failing address below it.
        if (!bytes || bytes->size() < size) return out + "\ncannot read " + sim::hex(a) + "\n";
        std::uint32_t v = 0;
        std::memcpy(&v, bytes->data(), size);
        std::snprintf(buf, sizeof buf, " %0*x", int(2 * size), v);
        out += buf;
    }
    return out + "\n";
}

std::optional<std::string> Target::mw(const Args& args, unsigned size) {
    if (args.size() < 2 || args.size() > 3) return std::nullopt;
    const auto addr = number(args[0]);
    const auto value = number(args[1]);
    const auto count = args.size() == 3 ? number(args[2]) : std::optional<std::uint32_t>(1);
    if (!addr || !value || !count || *count == 0 || *count > 0x10000) return std::nullopt;
    if (*addr % size != 0) return "address " + sim::hex(*addr) + " is not aligned\n";
    // `mwb` with 0x100 leaves 1 after the shift by 8 and is refused. The size test comes first
    // because shifting a 32-bit value by 32 is undefined.
    if (size < 4 && *value >> (8 * size)) return "value " + sim::hex(*value) + " is too wide\n";
    for (std::uint32_t i = 0; i < *count; ++i) {
        std::string bytes(size, '\0');
        std::memcpy(bytes.data(), &*value, size);
        // Goes unit by unit, so a register gets accesses of the asked width. When one fails, the
        // units before it stay written.
        const std::string why = write_memory(*addr + i * size, bytes);
        if (!why.empty()) return "cannot write " + sim::hex(*addr + i * size) + ": " + why + "\n";
    }
    // An empty reply means success; nullopt would bring up the usage line.
    return "";
}

std::optional<std::string> Target::monitor_reg(const Args& args, const Asked&) {
    if (args.size() > 2) return std::nullopt;
    // Reads the register again on each call, so after a write the line shows what the core holds
    // and not what was typed.
    auto line = [&](int n) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s (/32): 0x%08x\n", kRegNames[n],
                      read_register(n).value_or(0));
        return std::string(buf);
    };
    if (args.empty()) {
        std::string out = "===== arm v7m registers\n";
        for (int n = 0; n < kRegisters; ++n) out += "(" + std::to_string(n) + ") " + line(n);
        return out;
    }
    const auto* it = std::find_if(std::begin(kRegNames), std::end(kRegNames),
                                  [&](const char* r) { return args[0] == r; });
    if (it == std::end(kRegNames)) return "no register " + args[0] + "\n";
    const int n = int(it - std::begin(kRegNames));
    if (args.size() == 2) {
        const auto v = number(args[1]);
        if (!v) return std::nullopt;
        // Refused for the masks and CONTROL unless the value is the one they already have.
        if (!write_register(n, *v)) return args[0] + " cannot be set to that here\n";
        return line(n) + kFlushRegs;
    }
    return line(n);
}

std::optional<std::string> Target::monitor_version(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    return "vboard: the LPC1343 virtual board's GDB server (not OpenOCD), Cortex-M3 r2p0\n";
}

std::optional<std::string> Target::monitor_flash(const Args& args, const Asked&) {
    constexpr char kBank[] =
        "#0 : lpc1343 at 0x00000000, size 0x00008000, buswidth 4, "
        "chipwidth 0\n";
    if (args.size() == 1 && args[0] == "banks") return std::string(kBank);
    if (args.size() != 2 || args[0] != "info" || args[1] != "0") return std::nullopt;
    std::string out = kBank;
    char buf[80];
    // A bank of 0x8000 bytes in 4 KB sectors gives 8 lines, #0 to #7. The bank line above is fixed
    // text and has to be changed along with these constants.
    for (std::uint32_t i = 0; i < kFlashSize / kFlashSector; ++i) {
        std::snprintf(buf, sizeof buf, "\t#%2u: 0x%08x (0x%x %ukB) not protected\n", i,
                      i * kFlashSector, kFlashSector, kFlashSector / 1024);
        out += buf;
    }
    return out;
}

std::optional<std::string> Target::monitor_cortex_m(const Args& args, const Asked&) {
    static constexpr std::pair<const char*, MaskIsr> kModes[] = {{"auto", MaskIsr::Auto},
                                                                 {"on", MaskIsr::On},
                                                                 {"off", MaskIsr::Off},
                                                                 {"steponly", MaskIsr::StepOnly}};
    if (args.empty() || args[0] != "maskisr" || args.size() > 2) return std::nullopt;
    if (args.size() == 2) {
        const auto* it = std::find_if(std::begin(kModes), std::end(kModes),
                                      [&](const auto& k) { return args[1] == k.first; });
        if (it == std::end(kModes)) return std::nullopt;
        // Takes effect at the next resume(), which reads the mode when a run starts.
        mask_isr_ = it->second;
    }
    // Setting and asking share this reply. The final nullopt would be reached just if a mode were
    // missing from the table.
    for (const auto& [name, mode] : kModes) {
        if (mode == mask_isr_) return std::string("cortex_m interrupt mask ") + name + "\n";
    }
    return std::nullopt;
}

std::optional<std::string> Target::monitor_arm(const Args& args, const Asked&) {
    if (args.empty() || args[0] != "semihosting" || args.size() > 2) return std::nullopt;
    if (args.size() == 2) {
        if (args[1] != "enable" && args[1] != "disable") return std::nullopt;
        session_.set_semihosting(args[1] == "enable");
    }
    return std::string("semihosting is ") + (session_.semihosting() ? "enabled" : "disabled") +
           "\n";
}

std::optional<std::string> Target::monitor_accesses(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    if (access_notes_.empty()) return "no register access had a side effect\n";
    std::string out;
    for (const std::string& n : access_notes_) out += n + "\n";
    // The notes are told once; the next call shows what has happened since.
    access_notes_.clear();
    return out;
}

namespace {

// Empty on success, else the reply. Written beside its place and renamed over it, so the
// file is the old one or the new one whole, never a half-written one.
std::string write_text(const std::string& path, const std::string& text) {
    // The temporary name lies in the same directory, because rename() replaces a file in one step
    // only within one file system.
    std::string part = path + ".XXXXXX";
    const int fd = ::mkstemp(part.data());
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno) + "\n";
    std::size_t done = 0;
    // write() may take less than it was given, so the loop goes on from what is done. An
    // interrupted call is tried again; another failure leaves the loop with done short of the
    // size.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const int e = done == text.size() ? 0 : (errno ? errno : EIO);
    // The order counts: close() runs in every case, so the descriptor is given back, and rename()
    // is reached only when the data was written and the close succeeded.
    if (::close(fd) != 0 || e != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
        // The error text is taken before unlink(), which may set errno anew.
        const std::string why = std::strerror(e ? e : errno);
        ::unlink(part.c_str());
        return "cannot write " + path + ": " + why + "\n";
    }
    return "";
}

constexpr char kNoInsight[] =
    "the image has no DWARF (or the session keeps none): no coverage or profile\n";

}  // namespace

std::optional<std::string> Target::monitor_coverage(const Args& args, const Asked&) {
    if (args.size() != 1) return std::nullopt;
    if (insight_ == nullptr) return kNoInsight;
    // The file is written by this process, so a relative path starts at its working directory and
    // not at GDB's.
    const std::string failed =
        write_text(args[0], insight_->coverage.lcov(insight_->info, "vboard-gdb"));
    return failed.empty() ? "coverage: " + args[0] + "\n" : failed;
}

std::optional<std::string> Target::monitor_profile(const Args& args, const Asked&) {
    if (args.size() != 1) return std::nullopt;
    if (insight_ == nullptr) return kNoInsight;
    // Brings the count up to the present moment, so the cycles since the last charge are in the
    // file. With the power off, what had been counted until then is written.
    if (session_.powered()) insight_->profile.charge_to(session_.now());
    const std::string failed = write_text(args[0], insight_->profile.folded());
    if (!failed.empty()) return failed;
    return "profile: " + args[0] + " (" + std::to_string(insight_->profile.total()) +
           " cycles at 72 MHz)\n" + insight_->profile.table(10);
}

std::optional<std::string> Target::monitor_history(const Args& args, const Asked&) {
    if (!args.empty()) return std::nullopt;
    return history_.describe();
}

std::optional<std::string> Target::monitor_goto(const Args& args, const Asked& interrupted) {
    running_ = false;
    if (args.size() != 1) return std::nullopt;
    const std::string& a = args[0];
    char* end = nullptr;
    bool ok = false;
    bool before_history = false;
    if (a.size() > 1 && a[0] == '#') {
        // Digits only: strtoull would take "-5" for a count near 2^64.
        const bool digits = a.find_first_not_of("0123456789", 1) == std::string::npos;
        errno = 0;
        const unsigned long long n = std::strtoull(a.c_str() + 1, &end, 10);
        if (!digits || errno == ERANGE) return "usage: monitor goto #INSTRUCTIONS\n";
        // Remembered just to word the answer if the trip fails: such a place lies before what the
        // history covers.
        before_history = n < history_.first();
        ok = history_.go_to(session_, n, interrupted);
    } else if (a.size() > 2 && a.compare(a.size() - 2, 2, "ms") == 0) {
        const double t = std::strtod(a.c_str(), &end);
        // Bounded so the cycle count cannot overflow (no NaN or infinity either).
        if (end != a.c_str() + a.size() - 2 || !(t >= 0 && t <= 1e9)) {
            return "usage: monitor goto MSms (0 to 1e9 ms)\n";
        }
        // At 72 MHz, 12.5 ms become 900000 cycles. The upper bound of 1e9 ms gives 7.2e13, far
        // within 64 bits.
        ok = history_.go_to_time(session_, sim::Cycles(std::llround(t * double(sim::kCyclesPerMs))),
                                 interrupted);
    } else {
        return std::nullopt;
    }
    // The earlier stop, perhaps a breakpoint or an end, no longer describes where the board is, so
    // it becomes a plain step.
    last_ = {};
    last_.kind = Stop::Kind::Step;
    travelled();
    // Must follow travelled(), which may clear a reported end that cut_reached() would otherwise
    // find. It is asked just after a failed trip, since a successful one did not run into the cut.
    const bool cut = !ok && cut_reached();
    const char* where = ok                             ? "now at"
                        : cut                          ? "the power was cut; at"
                        : interrupted && interrupted() ? "interrupted; at"
                        : before_history               ? "before the last power-up or load; at"
                                                       : "not recorded that far; at";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: %.6f ms, #%llu, pc 0x%08x\n", where, ms(session_.now()),
                  static_cast<unsigned long long>(session_.machine().instructions()),
                  session_.machine().pc());
    return buf + std::string(kFlushRegs);
}

std::optional<std::string> Target::monitor_fault(const Args& args, const Asked&) {
    // Without arguments it lists the switches as the session has them now; this also works with
    // the power off.
    if (args.empty()) {
        std::string out;
        for (const FaultSwitch& f : fault_switches()) {
            out += std::string(f.name) + (f.on(session_.faults()) ? " on\n" : " off\n");
        }
        return out;
    }
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return std::nullopt;
    // The session knows the names, so a false here means an unknown one, and the reply lists those
    // that exist.
    if (!session_.set_fault(args[0], args[1] == "on")) {
        return "unknown fault " + args[0] + "; the faults are: " + fault_names() + "\n";
    }
    // Kept in history as it stands now: going back and forth keeps the switch.
    history_.note(session_, true);
    return "fault " + args[0] + " " + args[1] + "\n";
}

}  // namespace emu::gdb

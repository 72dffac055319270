// The board as a debugger sees it: registers by GDB's numbers, memory through the
// models, flash programmed by erase and write, breakpoints and watchpoints kept across
// power cycles, and one place that runs the board until something stops it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/session/history.hpp"
#include "vboard/session/session.hpp"
#include "vboard/views/insight.hpp"

namespace emu::gdb {

// r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control.
inline constexpr int kRegisters = 23;
inline constexpr std::uint32_t kFlashSector = 0x1000;

struct Stop {
    enum class Kind {
        Halted,  // at power-up, before the reset handler's first instruction
        Step,
        Breakpoint,
        Watch,
        Interrupt,  // Ctrl-C
        End,        // the run's own end (idle, blink code, time limit); message says which
        Fault,      // the core did something the chip would not survive
        Off,        // no power: killed, or the power was cut
        Exit,       // the image exited through semihosting, with status
    };
    Kind kind = Kind::Halted;
    bool hardware = false;  // Breakpoint: inserted as Z1
    char watch = 0;         // Watch: 'w', 'r' or 'a', as it was inserted
    std::uint32_t data_addr = 0;
    int status = 0;              // Exit
    std::string message;         // End, Fault, Off: one line for the user
    bool history_begin = false;  // going backwards, the start of history came first
};

enum class Point { Software, Hardware, Write, Read, Access };

class Target;

// One `monitor` command: the forms `monitor help` lists, whether it works while the board
// is off, and what it does with the words after its name. A handler's nullopt means the
// words are none of its forms: the reply is then the command's usage, built from them.
struct MonitorCommand {
    struct Form {
        std::string_view usage;  // after "monitor "; empty: no second form
        std::string_view help;
    };
    using Handler = std::optional<std::string> (Target::*)(
        const std::vector<std::string>& args, const std::function<bool()>& interrupted);
    std::string_view name;
    std::array<Form, 2> forms;
    bool when_off;  // works on a board that is off: the EEPROM and the switches stay
    Handler run;
};

class Target {
public:
    // `image` is what the session boots; flash programming rewrites it, so that a reset
    // boots what was loaded. Powers the board up, halted at the reset handler.
    Target(Session& session, Image& image);

    Session& session() { return session_; }
    // What `monitor coverage` and `monitor profile` write: the session's boots must have
    // insight's observers (null: the image has no DWARF, and they say so).
    void set_insight(Insight* insight) { insight_ = insight; }
    // The core's own comparators, when asked for (nullopt: any number, as the board can):
    // the LPC1343's Cortex-M3 has 6 in its FPB for breakpoints in code and 4 in its DWT
    // for watchpoints. A point beyond them is refused, as a probe refuses it.
    struct Limits {
        std::optional<unsigned> fpb, dwt;
    };
    void set_limits(const Limits& limits) { limits_ = limits; }
    // OpenOCD's `cortex_m maskisr`: Auto runs the interrupts pending at a step to their end
    // and then steps, the interrupts masked; On masks them whenever the debugger runs the
    // core; StepOnly masks them during steps; Off steps into a handler that falls due.
    enum class MaskIsr { Auto, On, Off, StepOnly };
    MaskIsr mask_isr() const { return mask_isr_; }
    bool powered() const { return session_.powered(); }
    const Stop& last_stop() const { return last_; }

    // A power cycle on the same EEPROM, halted at the reset handler.
    void reset();
    // Power goes, as when the board is unplugged; reset() brings it back.
    void kill();

    std::optional<std::uint32_t> read_register(int n) const;
    bool write_register(int n, std::uint32_t v);

    // As many bytes from addr on as can be read (none: nullopt). Register ranges take
    // whole aligned words, each read once as the core would read it.
    std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t addr, std::uint32_t len);
    // Empty on success, else why not. Flash refuses plain writes, as the chip does.
    std::string write_memory(std::uint32_t addr, const std::string& bytes);

    // Flash programming as GDB's load does it: erase whole sectors, write, done.
    std::string flash_erase(std::uint32_t addr, std::uint32_t len);
    std::string flash_write(std::uint32_t addr, const std::string& bytes);
    std::string flash_done();

    // False for a point the board cannot take (a watch of no bytes).
    bool insert(Point p, std::uint32_t addr, std::uint32_t len);
    bool remove(Point p, std::uint32_t addr, std::uint32_t len);
    // Any breakpoint or watchpoint inserted: a run must not skip wait loops past it.
    bool has_points() const { return !points_.empty(); }

    // The one place the board runs for the debugger: from the current PC until a
    // breakpoint, a watchpoint, the end of one instruction (step), the run's end, a core
    // fault, or interrupted() (asked between chunks of simulation) holds. Time moves only
    // in here. The run's own end stops the board once per power-up.
    Stop resume(bool step, const std::function<bool()>& interrupted);
    // Backwards: one instruction (step), or to the last breakpoint or watchpoint hit
    // before now, or to the start of history (power-up) when none.
    Stop reverse(bool step, const std::function<bool()>& interrupted = {});

    // `monitor reset run` leaves the board running behind GDB's prompt, as OpenOCD does:
    // the server runs it on between packets (run_on) until halt(), a stop of its own, or
    // a packet that needs the core halted.
    bool running() const { return running_; }
    void halt() { running_ = false; }
    // Runs on until interrupted() holds, still running then; or until the board stops by
    // itself (a point, the run's end, a fault), which halts it.
    Stop run_on(const std::function<bool()>& interrupted);

    // Detached: the board runs on to its normal end, as a run without GDB would.
    BootResult::End run_to_end(const std::function<bool()>& interrupted);

    // `monitor ...`: the command's output, lines ending in '\n'.
    std::string monitor(const std::string& command, const std::function<bool()>& interrupted = {});
    // The commands, in the order `monitor help` lists them.
    static std::span<const MonitorCommand> monitor_commands();

private:
    void point_stop(const Machine::DebugStop& d, Stop& stop) const;
    Stop exited(BootResult::End end) const;
    Stop run_core(bool step, const std::function<bool()>& interrupted, bool over_breakpoint);
    std::optional<Stop> run_handlers(const std::function<bool()>& interrupted);
    void powered_up();
    void follow_symbols();
    void noted(std::uint32_t addr, unsigned size, bool write, const Machine::DebugAccess& d);
    bool loaded_from(const Image& file) const;
    void apply_points();
    std::string describe_end(BootResult::End end) const;
    void travelled();
    bool cut_reached();
    bool within_limits(Point p, std::uint32_t addr, std::uint32_t len) const;

    using Args = std::vector<std::string>;
    using Asked = std::function<bool()>;
    std::optional<std::string> monitor_reset(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_lcd(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_led(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_eeprom(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_time(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_fault(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_goto(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_history(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_halt(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_resume(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_mdw(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_mdh(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_mdb(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_mww(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_mwh(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_mwb(const Args& args, const Asked& interrupted);
    std::optional<std::string> md(const Args& args, unsigned size);
    std::optional<std::string> mw(const Args& args, unsigned size);
    std::optional<std::string> monitor_reg(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_version(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_flash(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_cortex_m(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_arm(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_accesses(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_help(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_coverage(const Args& args, const Asked& interrupted);
    std::optional<std::string> monitor_profile(const Args& args, const Asked& interrupted);

    Session& session_;
    Image& image_;
    std::optional<RunEnd> end_;
    std::optional<BootResult::End> reported_end_;  // once per power-up, unless gone back
    std::uint64_t end_at_ = 0;                     // the instruction count it came at
    Stop last_;
    bool absorb_step_ = false;
    struct Inserted {
        Point kind;
        std::uint32_t addr, len;
    };
    std::vector<Inserted> points_;
    std::optional<std::vector<std::uint8_t>> staged_flash_;  // between erase and done
    History history_;
    // The side effects of the debugger's latest register accesses, the newest last.
    static constexpr std::size_t kAccessNotes = 64;
    std::vector<std::string> access_notes_;
    Insight* insight_ = nullptr;
    Limits limits_;
    MaskIsr mask_isr_ = MaskIsr::Auto;
    bool running_ = false;
    bool running_handlers_ = false;  // a breakpoint of our own waits for the return
};

}  // namespace emu::gdb

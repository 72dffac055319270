// The emulated Cortex-M3: Unicorn as the core, flash and SRAM as on the LPC1343, every
// peripheral range of the board's bus routed to the board's models, and the exception
// entry and return that Unicorn leaves to us.
//
// The machine owns the engine and the memory map and hands what its hooks report to its
// parts, each with a state of its own: the cycle timing (timing.hpp), the exceptions
// (exceptions.hpp), the debugger's control (debug_control.hpp) and the fast-forward of
// loops that only wait (fast_forward.hpp). The block hook and the register callback, which
// every instruction pays for, reach the parts inline.
//
// Time: the models' clock counts 72 MHz cycles; the core's cycles are converted at the
// system clock the Syscon model says the core runs at (12 MHz from the IRC out of reset,
// 72 MHz once the PLL is selected: one core cycle is then one model cycle), each block
// charged as timing.hpp says.
//
// SRAM is our own buffer, mapped read-only into Unicorn with its stores written by the
// write-protect hook: Debian's Unicorn 2.0.1 sends every store to writable RAM through
// its check for self-modifying code, which allocates and frees four times a store and
// costs several times what the hook does. The first block fetched from SRAM makes it
// ordinary writable RAM again, so code in SRAM sees its own stores.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "sim/clock.hpp"
#include "vboard/core/debug_control.hpp"
#include "vboard/core/exceptions.hpp"
#include "vboard/core/fast_forward.hpp"
#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/core/sram_use.hpp"
#include "vboard/core/timing.hpp"
#include "vboard/core/trace.hpp"

struct uc_struct;

namespace emu {

// Something the core did that the chip would not survive: an unmapped or sub-word
// peripheral access, an undefined instruction, a stack outside SRAM.
struct CoreFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Machine {
public:
    // Maps memory, loads flash, clears SRAM and resets the core from vector words 0 and 1.
    // The board must outlive the machine; its raise_exception is taken over.
    Machine(sim::Board& board, const Image& image);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Power-up on a fresh board without a fresh engine: the core, SRAM and everything
    // kept beside Unicorn as the constructor leaves them; the translations of flash
    // code, the costliest part of a first boot, kept. The image must be the one in
    // flash, and the engine never debugged: breakpoints, watchpoints, steps, stops at
    // an instruction and flash loads leave hooks, exits and translations a new engine
    // would not have (holds()). A run then goes exactly as on a new Machine, trace hash
    // included.
    void power_up(sim::Board& board, const Image& image);
    bool holds(const Image& image) const;
    // Lets go of the board (it may go before this machine does).
    void detach();

    // Runs until the board clock reaches t, or earlier when stop() returns true (asked
    // between chunks, at least once per pending clock event). Throws CoreFault.
    void run_until(sim::Cycles t, const std::function<bool()>& stop = {});

    // Runs until exactly n instructions have executed, the core about to execute the
    // next one (any exception due then already entered), or until stop() holds. False
    // when stopped short (stop(), a breakpoint, a fault) or when n lies behind.
    // Stopping inside a translated block changes nothing of what follows: the block
    // keeps the time it was charged, and its rest runs on it.
    bool run_to_instruction(std::uint64_t n, const std::function<bool()>& stop = {},
                            sim::Cycles until = ~sim::Cycles{0});

    // Ends run_until before the first block at addr executes (a test's breakpoint).
    void set_breakpoint(std::optional<std::uint32_t> addr) {
        dbg_.break_at = addr ? *addr & ~1u : DebugControl::kNone;
        dbg_.at_breakpoint = false;
    }
    bool at_breakpoint() const { return dbg_.at_breakpoint; }

    // Fast-forward of loops that only wait (see fast_forward.cpp): on by default. Off, every
    // instruction runs on the core; on or off, a run ends with the same trace hash, time,
    // instruction count and memory. A debugger that stops inside loops turns it off.
    void set_fast_forward(bool on);
    // Instructions accounted without running them on the core.
    std::uint64_t skipped_instructions() const { return ff_.skipped; }
    // Told of every block, skipped pass and exception from now on (null: none); it must
    // outlive the runs it sees.
    void set_observer(Observer* o) { observer_ = o; }

    sim::Cycles now() const { return timing_.s.cycles; }
    std::uint64_t instructions() const { return timing_.s.instructions; }
    // The core sits in thread mode on a branch to itself.
    bool parked() const { return ff_.s.parked; }
    std::optional<sim::Cycles> first_parked() const { return ff_.s.first_parked; }
    std::uint32_t parked_pc() const { return ff_.s.parked_pc; }
    std::uint64_t exceptions_taken(int n) const { return exc_.taken(n); }
    bool in_handler() const { return exc_.s.handler != 0; }
    // The core would take an exception before its next instruction.
    bool exception_due() const { return exc_.due(); }
    // A debugger's C_MASKINTS: the pending interrupts wait while it is set.
    void set_exceptions_masked(bool on) { exc_.masked = on; }
    // Times a pending exception waited for the end of an IT block.
    std::uint64_t it_deferrals() const { return exc_.s.it_deferrals; }
    // A polynomial hash, modulo the prime 2^61 - 1, over every register access (time,
    // address, direction, value) and every exception entry and return, in order. Being
    // polynomial, the hash of a poll repeated n times is computed in log n steps (see
    // fast_forward.cpp); a single changed value always changes it.
    std::uint64_t trace_hash() const { return hash_; }

    // SRAM as it powers up, before the first instruction: the bytes of sim::PowerUpBytes
    // from seed, or zeros without one (as the constructor leaves it).
    void power_up_sram(std::optional<std::uint64_t> seed);
    // What SRAM held at power-up.
    std::vector<std::uint8_t> power_up_contents() const;
    // Flags every load from an SRAM byte nothing has written since power-up
    // ("uninit-read": the PC, the address and its symbol), once a byte. Off by default: a
    // hook on every load. Only before the first instruction.
    void check_uninit(bool on);

    // Deepest stack use since power-up: from the lowest store above _ebss when the image
    // has it (every store is seen), else from the SRAM that differs from its power-up
    // contents above the static data. A store by the stack below _ebss (the stack grown
    // into static data) raises "stack-into-bss" with the PC and the depth as it happens.
    std::uint32_t stack_high_water() const;

    // The machine as plain values (machine_state.cpp): the core's registers and SRAM, its
    // trace hash and fault, and each part's own state. A restore into another Machine on
    // the same image is as good.
    struct State {
        std::array<std::uint32_t, 21> regs{};  // kSavedRegs, in that order
        std::uint32_t xpsr = 0;
        std::uint32_t pc = 0;
        std::vector<std::uint8_t> sram;
        bool sram_by_hook = true;
        std::uint64_t hash = 0;
        std::optional<std::string> fault;
        SramUse sram_use;
        Timing::State timing;
        Exceptions::State exceptions;
        DebugControl::State debug;
        FastForward::State fast_forward;
        bool operator==(const State&) const = default;
    };
    State save() const;
    void restore(const State& s);

    std::uint32_t reg(int uc_reg) const;
    std::uint32_t pc() const;
    std::vector<std::uint8_t> read(std::uint32_t addr, std::uint32_t len) const;
    std::uint32_t read_word(std::uint32_t addr) const;

    // Debugging. The hooks below exist only while a breakpoint, a watchpoint or a step
    // needs them, so a run without any costs nothing extra.
    using DebugStop = emu::DebugStop;
    using Watch = emu::Watch;
    // run_until ends before the instruction at addr executes (and not at the first
    // instruction it resumes with, so that a run can leave a breakpoint).
    void add_breakpoint(std::uint32_t addr);
    void remove_breakpoint(std::uint32_t addr);
    // run_until ends after the instruction that accessed [addr, addr + len).
    void add_watch(std::uint32_t addr, std::uint32_t len, Watch kind);
    bool remove_watch(std::uint32_t addr, std::uint32_t len, Watch kind);
    // run_until ends after one instruction, or after entering an exception, before the
    // handler's first instruction, as a halted Cortex-M3 steps.
    void set_stepping(bool on);
    // The next instruction is an IT instruction or one of its block, and no exception is
    // due before it: a single step there goes by instruction count, which keeps the IT state.
    bool step_in_it_block();
    const DebugStop& debug_stop() const { return dbg_.stop; }
    // Before running on from a stop: clears it, and the instruction at the PC runs even
    // under a breakpoint, unless over_breakpoint is false (a run taken up from a snapshot,
    // where a breakpoint at the PC is one more hit).
    void resume(bool over_breakpoint = true);
    // Leave the core at the next block's start, so that run_until's stop is asked there:
    // a model change that ends a run (the LED's) is then seen at one place in every run.
    void pause_soon() {
        pause_ = true;
        stop_at_ = timing_.s.cycles;
    }

    std::uint32_t ipsr() const { return std::uint32_t(exc_.s.handler); }
    // `bkpt 0xab` is a semihosting call while a handler is set: r0 its operation, r1 its
    // argument, the handler's answer goes to r0 and the core runs on after the BKPT. The
    // handler may throw CoreFault (a bad pointer), which ends the run as a fault. Without
    // one, BKPT faults as it does on a chip with no debugger attached.
    using Semihost = std::function<std::uint32_t(std::uint32_t op, std::uint32_t arg)>;
    void set_semihost(Semihost h) { semihost_ = std::move(h); }

    // A debugger's register write; the PC write keeps the Thumb state.
    void set_core_reg(int uc_reg, std::uint32_t v);
    // A register access of the debugger at this instant, through the models as a probe's
    // goes (side effects included, size 1, 2 or 4; see sim::Bus::debug_read). It leaves
    // no trace in the run (hash, flags) unless it changed the board's state. Throws
    // CoreFault, which leaves the core as it was.
    struct DebugAccess {
        std::uint32_t value = 0;
        std::vector<std::string> notes;  // what the chip did of note
        bool changed = false;            // the board's state changed
    };
    DebugAccess bus_read(std::uint32_t addr, unsigned size = 4);
    DebugAccess bus_write(std::uint32_t addr, std::uint32_t value, unsigned size = 4);
    void write_ram(std::uint32_t addr, const void* data, std::uint32_t len);
    // The image's flash bytes in [lo, hi) changed: the core fetches them from now on.
    void reload_flash(std::uint32_t lo, std::uint32_t hi);

private:
    static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t off, unsigned size, void* user);
    static void mmio_write(uc_struct* uc, std::uint64_t off, unsigned size, std::uint64_t value,
                           void* user);
    static void on_block(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* user);
    void on_block_checked(uc_struct* uc, std::uint32_t addr, std::uint32_t size);
    static void on_interrupt(uc_struct* uc, std::uint32_t intno, void* user);
    static bool on_unmapped(uc_struct* uc, int type, std::uint64_t addr, int size,
                            std::int64_t value, void* user);
    void unmapped(int type, std::uint64_t addr, int size);
    void store_sram(std::uint32_t addr, int size, std::uint64_t value);
    // Who stores: the core's instruction, its exception entry, or a debugger.
    enum class Store : std::uint8_t { Core, Frame, Debugger };
    // SRAM bytes [off, off + n) stored to (machine_sram.cpp).
    void note_store(std::uint32_t off, std::uint32_t n, Store by);
    void update_note_below() {
        note_below_ = sram_use_.written.empty() ? sram_use_.low : ~std::uint32_t{0};
    }
    // Unicorn's PC in a memory hook is its block's start: the instruction of a store or a
    // load, when it can be told, as "PC 0x... (fn)", else "in the code from 0x... (fn)".
    std::string store_pc(std::uint32_t addr, std::uint32_t sp) const;
    std::string access_pc() const;
    std::optional<std::uint32_t> push_storing(std::uint32_t addr, std::uint32_t sp) const;
    static void on_insn(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* user);
    void stack_into_static(std::uint32_t addr, const std::string& pc, Store by);
    // A core store to addr, under SRAM: the flag and the fault's words when it is the stack's.
    std::optional<std::string> stack_below_sram(std::uint32_t addr);
    std::string frame_below_sram(std::uint32_t frame);  // an exception entry's, the same way
    std::string below_sram(const char* who, std::uint32_t addr, const std::string& pc);
    void find_stack_floor();
    static void on_sram_load(uc_struct* uc, int type, std::uint64_t addr, int size,
                             std::int64_t value, void* user);
    std::string where(std::uint32_t addr) const;  // "0x10000008 (count)"
    void write_sram(std::uint32_t addr, const void* data, std::uint32_t len, Store by);
    void sram_to_ram();

    struct Region;
    static std::unique_ptr<Region> bus_mapping(Machine* m,
                                               const std::vector<sim::Bus::Range>& ranges);
    void bus_gap(std::uint32_t addr, unsigned size, bool write);
    bool in_gap(std::uint32_t addr, std::uint32_t len) const;
    // Inlined into the two register callbacks: each then knows its direction, and a
    // register access makes one call less (a tenth of the MMIO-bound loop's time).
    [[gnu::always_inline]] inline std::uint32_t access(Region& r, std::uint64_t off, unsigned size,
                                                       bool write, std::uint32_t value);
    BlockCost cost_of(std::uint32_t addr, std::uint32_t size) const;
    std::uint16_t halfword(std::uint32_t addr) const;
    void mix(std::uint64_t v);
    // A register access as the trace hash records it: when, where and which way, and the value.
    void mix_access(sim::Cycles t, std::uint32_t addr, bool write, std::uint32_t v) {
        hash_ = trace_mix3(hash_, t, std::uint64_t(addr) << 1 | (write ? 1 : 0), v);
    }
    void fault(const std::string& why);
    void access_fault(std::uint32_t addr, const std::string& why);
    void update_stop() {
        stop_at_ = std::min(limit_, board_->clock.next_due());
        if (exc_.due() || pause_) stop_at_ = std::min(stop_at_, timing_.s.cycles);
    }
    bool catch_up();
    void block_slow(uc_struct* uc, std::uint32_t addr, std::uint32_t size);
    bool cut_part(uc_struct* uc, std::uint32_t addr);
    void refresh_core_clock();  // the core's clock as the system control model selects it
    bool it_active() const;
    bool about_to_execute();
    std::uint32_t address_after(std::uint32_t addr, std::uint32_t instructions) const;
    void start_cut_run();
    bool after_cut_run();
    void enter_exception(int n);
    void return_from_exception();
    void set_reg(int uc_reg, std::uint32_t v);
    void attach(sim::Board& board);

    // Fast-forward (fast_forward.cpp).
    void ff_block(std::uint32_t addr, const BlockCost& c, bool taken);
    void ff_snapshot(FastForward::RegSnapshot& r, FastForward::RegMask mask) const;
    void ff_replay();
    void ff_replay_scaled(sim::Cycles due);
    void ff_counter(std::uint32_t head, const BlockCost& c);
    void update_ff_active() { ff_.active = ff_.enabled && sram_by_hook_; }

    sim::Board* board_;
    const Image* image_;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<Region> blocks_;  // the bus's blocks as Unicorn maps them
    struct alignas(4096) SramBytes {
        std::uint8_t bytes[kSramSize];
    };
    std::unique_ptr<SramBytes> sram_;
    std::uint32_t note_below_ = kSramSize;  // stores below this offset go to note_store
    bool sram_by_hook_ = false;             // SRAM read-only in Unicorn, stores through on_unmapped
    std::vector<BlockCost> flash_costs_;    // by flash halfword index

    Timing timing_;
    sim::Cycles stop_at_ = 0;
    bool pause_ = false;
    sim::Cycles limit_ = 0;

    Exceptions exc_;
    std::uint32_t resume_pc_ = 0;

    DebugControl dbg_;

    static void on_code(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* user);
    static void on_watched(uc_struct* uc, int type, std::uint64_t addr, int size,
                           std::int64_t value, void* user);
    void watch_hit(std::uint32_t addr, std::uint32_t size, bool write);
    void stop_before(std::uint32_t addr, DebugStop::Why why);
    void update_code_hooks();
    void drop_translations();
    DebugAccess debug_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t value);

    FastForward ff_;
    Observer* observer_ = nullptr;

    std::optional<std::string> fault_;
    Semihost semihost_;
    State power_up_;         // as the constructor leaves the core, for power_up()
    bool debugged_ = false;  // see power_up()
    std::uint64_t hash_ = kTraceSeed;

    // What the stores did to SRAM (machine_sram.cpp), off the hot members' lines.
    SramUse sram_use_;
    std::optional<std::uint32_t> stack_floor_;  // offset of _ebss, a word up, when known
    std::size_t uninit_hook_ = 0, insn_hook_ = 0;
    std::uint32_t insn_pc_ = 0;  // --check-uninit: the instruction running
};

}  // namespace emu

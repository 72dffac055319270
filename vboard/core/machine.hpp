// The emulated Cortex-M3: Unicorn as the core, flash and SRAM as on the LPC1343, every
// peripheral range of the board's bus routed to the board's models, and the exception
// entry and return that Unicorn leaves to us.
//
// Time: the models' clock counts 72 MHz cycles; the core's cycles are converted at the
// system clock the Syscon model says the core runs at (12 MHz from the IRC out of reset,
// 72 MHz once the PLL is selected: one core cycle is then one model cycle). Each
// translated block is
// charged from the Cortex-M3 instruction timings: one cycle per instruction, two for a
// single load or store, 1 + N for load/store multiple (push and pop included), three
// for LDRD/STRD, six for a divide, two more for a taken branch (pipeline refill), twelve
// for exception entry and for return. Flash wait states and pipelined neighbouring loads
// are not modelled. A register access sees the clock as at the start of its block plus
// one cycle per earlier register access in that block.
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
#include "vboard/core/image.hpp"

struct uc_struct;

namespace emu {

// Something the core did that the chip would not survive: an unmapped or sub-word
// peripheral access, an undefined instruction, a stack outside SRAM.
struct CoreFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kSramPattern = 0xDEADBEEF;  // SRAM at power-up
inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
inline constexpr sim::Cycles kExceptionCycles = 12;
inline constexpr sim::Cycles kBranchRefill = 2;  // a taken branch refills the pipeline

// The trace hash's arithmetic: h * kTraceBase + v, modulo 2^61 - 1.
inline constexpr std::uint64_t kTraceModulus = (1ull << 61) - 1;
inline constexpr std::uint64_t kTraceBase = 0x100000001b3ull;
inline constexpr std::uint64_t kTraceSeed = 0xcbf29ce484222325ull % kTraceModulus;
inline std::uint64_t trace_mod(unsigned __int128 x) {
    std::uint64_t r = std::uint64_t(x & kTraceModulus) + std::uint64_t(x >> 61);
    r = (r & kTraceModulus) + (r >> 61);
    return r >= kTraceModulus ? r - kTraceModulus : r;
}
inline std::uint64_t trace_mul(std::uint64_t a, std::uint64_t b) {
    return trace_mod((unsigned __int128)a * b);
}
inline std::uint64_t trace_mix(std::uint64_t h, std::uint64_t v) {
    return trace_mod((unsigned __int128)h * kTraceBase + (v % kTraceModulus));
}

class Machine {
public:
    // Maps memory, loads flash, paints SRAM and resets the core from vector words 0 and 1.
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
        break_at_ = addr ? *addr & ~1u : 0xFFFFFFFFu;
        at_breakpoint_ = false;
    }
    bool at_breakpoint() const { return at_breakpoint_; }

    // Fast-forward of loops that only wait (see fast_forward.cpp): on by default. Off, every
    // instruction runs on the core; on or off, a run ends with the same trace hash, time,
    // instruction count and memory. A debugger that stops inside loops turns it off.
    void set_fast_forward(bool on);
    // Instructions accounted without running them on the core.
    std::uint64_t skipped_instructions() const { return ff_skipped_; }

    sim::Cycles now() const { return cycles_; }
    std::uint64_t instructions() const { return instructions_; }
    // The core sits in thread mode on a branch to itself.
    bool parked() const { return parked_; }
    std::optional<sim::Cycles> first_parked() const { return first_parked_; }
    std::uint32_t parked_pc() const { return parked_pc_; }
    std::uint64_t exceptions_taken(int n) const;
    bool in_handler() const { return handler_ != 0; }
    // Times a pending exception waited for the end of an IT block.
    std::uint64_t it_deferrals() const { return it_deferrals_; }
    // A polynomial hash, modulo the prime 2^61 - 1, over every register access (time,
    // address, direction, value) and every exception entry and return, in order. Being
    // polynomial, the hash of a poll repeated n times is computed in log n steps (see
    // fast_forward.cpp); a single changed value always changes it.
    std::uint64_t trace_hash() const { return hash_; }

    // Deepest stack use seen in the painted SRAM above _ebss when the image has it, else
    // above the first painted word.
    std::uint32_t stack_high_water() const;

    // The core as plain values (emu/snapshot.cpp): its registers, SRAM and what this
    // class keeps beside Unicorn (time, pending and active exceptions, the idle loop,
    // the trace hash). A restore into another Machine on the same image is as good.
    struct State {
        std::array<std::uint32_t, 21> regs{};  // kSavedRegs, in that order
        std::uint32_t xpsr = 0;
        std::uint32_t pc = 0;
        std::vector<std::uint8_t> sram;
        bool sram_by_hook = true;
        sim::Cycles cycles = 0;
        sim::Cycles block_start = 0;
        sim::Cycles block_end = 0;
        std::uint32_t block_accesses = 0;
        std::uint32_t expected_next = 0;
        std::uint64_t instructions = 0;
        std::uint64_t core_hz = 0;
        std::uint64_t core_frac = 0;
        bool parked = false;
        std::uint32_t parked_pc = 0;
        std::optional<sim::Cycles> first_parked;
        int handler = 0;
        std::uint64_t pending = 0;
        std::vector<std::uint64_t> taken;
        std::uint64_t parked_remainder = 0;
        std::uint64_t it_deferrals = 0;
        std::uint64_t hash = 0;
        std::optional<std::string> fault;
        bool inside_block = false;  // stopped inside the block [cut_addr, cut_end)
        std::uint32_t cut_addr = 0, cut_end = 0, cut_rest = 0;
    };
    State save() const;
    void restore(const State& s);

    std::uint32_t reg(int uc_reg) const;
    std::uint32_t pc() const;
    std::vector<std::uint8_t> read(std::uint32_t addr, std::uint32_t len) const;
    std::uint32_t read_word(std::uint32_t addr) const;

    // Debugging. The hooks below exist only while a breakpoint, a watchpoint or a step
    // needs them, so a run without any costs nothing extra.
    struct DebugStop {
        enum class Why { None, Step, Breakpoint, Watch };
        Why why = Why::None;
        std::uint32_t data_addr = 0;  // Watch: the address accessed
        bool write = false;           // Watch: a store
    };
    enum class Watch { Write, Read, Access };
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
    const DebugStop& debug_stop() const { return debug_stop_; }
    // Before running on from a stop: clears it, and the instruction at the PC runs even
    // under a breakpoint, unless over_breakpoint is false (a run taken up from a snapshot,
    // where a breakpoint at the PC is one more hit).
    void resume(bool over_breakpoint = true);
    // Leave the core at the next block's start, so that run_until's stop is asked there:
    // a model change that ends a run (the LED's) is then seen at one place in every run.
    void pause_soon() {
        pause_ = true;
        stop_at_ = cycles_;
    }

    std::uint32_t ipsr() const { return std::uint32_t(handler_); }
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
    // Eight bytes, so the cache of flash blocks stays small: a translated block holds at
    // most 512 instructions.
    struct BlockCost {
        std::uint16_t size = 0;
        std::uint16_t cycles = 0;
        std::uint16_t instructions = 0;
        bool self_branch = false;
    };

    static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t off, unsigned size, void* user);
    static void mmio_write(uc_struct* uc, std::uint64_t off, unsigned size, std::uint64_t value,
                           void* user);
    static void on_block(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* user);
    static void on_interrupt(uc_struct* uc, std::uint32_t intno, void* user);
    static bool on_unmapped(uc_struct* uc, int type, std::uint64_t addr, int size,
                            std::int64_t value, void* user);
    void store_sram(std::uint32_t addr, int size, std::uint64_t value);
    void write_sram(std::uint32_t addr, const void* data, std::uint32_t len);
    void sram_to_ram();

    struct Region;
    std::uint32_t access(Region& r, std::uint64_t off, unsigned size, bool write,
                         std::uint32_t value);
    BlockCost cost_of(std::uint32_t addr, std::uint32_t size) const;
    std::uint16_t halfword(std::uint32_t addr) const;
    void mix(std::uint64_t v);
    // A register access as the trace hash records it: when, where and which way, and the value.
    void mix_access(sim::Cycles t, std::uint32_t addr, bool write, std::uint32_t v) {
        mix(t);
        mix(std::uint64_t(addr) << 1 | (write ? 1 : 0));
        mix(v);
    }
    void fault(const std::string& why);
    void update_stop();
    bool catch_up();
    sim::Cycles scaled(sim::Cycles core_cycles) {  // core cycles to model cycles
        return core_hz_ == sim::kCoreHz ? core_cycles : scaled_slow(core_cycles);
    }
    sim::Cycles scaled_slow(sim::Cycles core_cycles);
    void charge(const BlockCost& c, std::uint32_t addr, std::uint32_t size);
    void block_slow(uc_struct* uc, std::uint32_t addr, std::uint32_t size);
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
    static constexpr int kFfRegs = 19;
    using RegSnapshot = std::array<std::uint32_t, kFfRegs>;
    struct FfStep {  // one block of a recorded loop iteration
        BlockCost cost;
        std::uint32_t addr;
        bool taken;           // entered by a taken branch
        std::uint16_t reads;  // its register reads, in order in ff_reads_
    };
    struct FfRead {
        std::uint32_t pos;  // accesses before it in its block
        std::uint32_t addr;
        std::uint32_t value;
    };
    struct FfHead {
        std::uint8_t fails = 0;
        std::uint8_t wait = 0;  // taken entries still to let pass before the next try
        std::uint8_t kind = 0;  // 0 not looked at, 1 a block like any other, 2 a counting loop
    };
    struct CounterLoop;
    void ff_block(std::uint32_t addr, const BlockCost& c, bool taken);
    void ff_fail();
    void ff_read(std::uint32_t pos, std::uint32_t addr, std::uint32_t value, bool ok);
    void ff_snapshot(RegSnapshot& r) const;
    void ff_replay();
    void ff_replay_scaled(sim::Cycles due);
    bool ff_counter_shape(std::uint32_t head, CounterLoop& loop) const;
    void ff_counter(std::uint32_t head, const BlockCost& c);
    void update_ff_active() { ff_active_ = ff_enabled_ && sram_by_hook_; }

    sim::Board* board_;
    const Image* image_;
    uc_struct* uc_ = nullptr;
    std::vector<std::unique_ptr<Region>> regions_;
    struct alignas(4096) SramBytes {
        std::uint8_t bytes[kSramSize];
    };
    std::unique_ptr<SramBytes> sram_;
    bool sram_by_hook_ = false;           // SRAM read-only in Unicorn, stores through on_unmapped
    std::vector<BlockCost> flash_costs_;  // by flash halfword index

    sim::Cycles cycles_ = 0;
    sim::Cycles block_start_ = 0;
    sim::Cycles block_end_ = 0;
    std::uint32_t block_accesses_ = 0;
    sim::Cycles stop_at_ = 0;
    bool pause_ = false;
    sim::Cycles limit_ = 0;
    std::uint32_t expected_next_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t core_hz_ = sim::kCoreHz;
    std::uint64_t core_frac_ = 0;  // remainder of the conversion, in 1/core_hz_ units

    bool parked_ = false;
    std::uint32_t parked_pc_ = 0;
    std::optional<sim::Cycles> first_parked_;

    int handler_ = 0;            // IPSR: 0 in thread mode
    std::uint64_t pending_ = 0;  // exceptions pended, one bit each
    bool exception_return_ = false;
    std::vector<std::uint64_t> taken_ = std::vector<std::uint64_t>(64);
    std::uint64_t parked_remainder_ = 0;
    std::uint64_t it_deferrals_ = 0;
    std::uint32_t resume_pc_ = 0;

    // A stop at an instruction inside the block [addr, end) as the uninterrupted run
    // translates it. Arm: found where, nothing run yet. Running: the run from `from`
    // (addr, or an earlier stop inside) goes to an exit at `at`; the block is charged
    // whole when it starts. Inside: stopped at `at`, `rest` instructions of the block
    // still to run. Finishing: the rest runs under an exit at `end`, needed only when
    // Unicorn's block from `at` would run past the original's end.
    struct Cut {
        enum Phase : std::uint8_t { None, Arm, Running, Inside, Finishing };
        Phase phase = None;
        std::uint32_t addr = 0, end = 0, from = 0, at = 0;
        std::uint32_t from_rest = 0, rest = 0;
    };
    bool mid_block() const {
        return cut_.phase == Cut::Inside || (cut_.phase == Cut::Arm && cut_.from != cut_.addr);
    }
    bool breakpoint_at(std::uint32_t addr) const {
        return std::find(breakpoints_.begin(), breakpoints_.end(), addr) != breakpoints_.end();
    }
    static constexpr std::uint64_t kNoStop = ~std::uint64_t{0};
    Cut cut_;
    std::uint64_t insn_stop_ = kNoStop;
    bool insn_reached_ = false;

    std::uint32_t break_at_ = 0xFFFFFFFFu;
    bool at_breakpoint_ = false;

    static void on_code(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* user);
    static void on_watched(uc_struct* uc, int type, std::uint64_t addr, int size,
                           std::int64_t value, void* user);
    void watch_hit(std::uint32_t addr, std::uint32_t size, bool write);
    void stop_before(std::uint32_t addr, DebugStop::Why why);
    void note_it_block(std::uint32_t addr);
    void update_code_hooks();
    void drop_translations();
    DebugAccess debug_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t value);
    struct WatchRange {
        std::uint32_t addr, len;
        Watch kind;
        std::size_t hook;
    };
    std::uint32_t block_addr_ = 0;  // of the block charged last
    std::vector<std::uint32_t> breakpoints_;
    std::vector<WatchRange> watches_;
    std::vector<std::size_t> code_hooks_;
    bool code_hooks_global_ = false;
    bool stepping_ = false;
    bool stepped_ = false;                     // the step's instruction has begun
    std::uint32_t it_start_ = 0, it_end_ = 0;  // the IT block a step runs through
    std::uint32_t skip_at_ = 0xFFFFFFFFu;
    std::optional<DebugStop> watch_pending_;
    DebugStop debug_stop_;

    bool ff_enabled_ = true;
    bool ff_active_ = true;  // enabled, and every SRAM store passes our hook
    bool ff_recording_ = false;
    bool ff_dirty_ = false;  // the iteration recorded so far changed something
    std::uint32_t ff_head_ = 0;
    RegSnapshot ff_regs_{};
    std::vector<FfStep> ff_steps_;
    std::vector<FfRead> ff_reads_;
    std::vector<FfHead> ff_heads_ = std::vector<FfHead>(kFlashSize / 2);
    std::uint64_t ff_skipped_ = 0;

    std::optional<std::string> fault_;
    State power_up_;         // as the constructor leaves the core, for power_up()
    bool debugged_ = false;  // see power_up()
    std::uint64_t hash_ = kTraceSeed;
};

}  // namespace emu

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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/image.hpp"
#include "sim/board.hpp"
#include "sim/clock.hpp"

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

class Machine {
public:
    // Maps memory, loads flash, paints SRAM and resets the core from vector words 0 and 1.
    // The board must outlive the machine; its raise_exception is taken over.
    Machine(sim::Board& board, const Image& image);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs until the board clock reaches t, or earlier when stop() returns true (asked
    // between chunks, at least once per pending clock event). Throws CoreFault.
    void run_until(sim::Cycles t, const std::function<bool()>& stop = {});

    // Ends run_until before the first block at addr executes (a test's breakpoint).
    void set_breakpoint(std::optional<std::uint32_t> addr) {
        break_at_ = addr ? *addr & ~1u : 0xFFFFFFFFu;
        at_breakpoint_ = false;
    }
    bool at_breakpoint() const { return at_breakpoint_; }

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
    // An FNV-1a-style hash over every register access (time, address, direction, value) and every
    // exception entry and return, in order.
    std::uint64_t trace_hash() const { return hash_; }

    // Deepest stack use seen in the painted SRAM above _ebss when the image has it, else
    // above the first painted word.
    std::uint32_t stack_high_water() const;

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
    const DebugStop& debug_stop() const { return debug_stop_; }
    // Before running on from a stop: clears it, and the instruction at the PC runs even
    // under a breakpoint.
    void resume();

    std::uint32_t ipsr() const { return std::uint32_t(handler_); }
    // A debugger's register write; the PC write keeps the Thumb state.
    void set_core_reg(int uc_reg, std::uint32_t v);
    // A register access of the debugger at this instant, through the models as the
    // core's own would go (side effects included). Throws CoreFault, which leaves the core
    // as it was.
    std::uint32_t bus_read(std::uint32_t addr);
    void bus_write(std::uint32_t addr, std::uint32_t value);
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
    void enter_exception(int n);
    void return_from_exception();
    void set_reg(int uc_reg, std::uint32_t v);

    sim::Board& board_;
    const Image& image_;
    uc_struct* uc_ = nullptr;
    std::vector<std::unique_ptr<Region>> regions_;
    struct alignas(4096) SramBytes {
        std::uint8_t bytes[kSramSize];
    };
    std::unique_ptr<SramBytes> sram_;
    bool sram_by_hook_ = false;  // SRAM read-only in Unicorn, stores through on_unmapped
    std::vector<BlockCost> flash_costs_;  // by flash halfword index

    sim::Cycles cycles_ = 0;
    sim::Cycles block_start_ = 0;
    sim::Cycles block_end_ = 0;
    std::uint32_t block_accesses_ = 0;
    sim::Cycles stop_at_ = 0;
    sim::Cycles limit_ = 0;
    std::uint32_t expected_next_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t core_hz_ = sim::kCoreHz;
    std::uint64_t core_frac_ = 0;  // remainder of the conversion, in 1/core_hz_ units

    bool parked_ = false;
    std::uint32_t parked_pc_ = 0;
    std::optional<sim::Cycles> first_parked_;

    int handler_ = 0;  // IPSR: 0 in thread mode
    std::uint64_t pending_ = 0;  // exceptions pended, one bit each
    bool exception_return_ = false;
    std::vector<std::uint64_t> taken_ = std::vector<std::uint64_t>(64);
    std::uint64_t parked_remainder_ = 0;
    std::uint64_t it_deferrals_ = 0;
    std::uint32_t resume_pc_ = 0;

    std::uint32_t break_at_ = 0xFFFFFFFFu;
    bool at_breakpoint_ = false;

    static void on_code(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* user);
    static void on_watched(uc_struct* uc, int type, std::uint64_t addr, int size,
                           std::int64_t value, void* user);
    void watch_hit(std::uint32_t addr, std::uint32_t size, bool write);
    void stop_before(std::uint32_t addr, DebugStop::Why why);
    void note_it_block(std::uint32_t addr);
    void update_code_hooks();
    std::uint32_t bus_access(std::uint32_t addr, bool write, std::uint32_t value);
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
    bool stepped_ = false;  // the step's instruction has begun
    std::uint32_t it_start_ = 0, it_end_ = 0;  // the IT block a step runs through
    std::uint32_t skip_at_ = 0xFFFFFFFFu;
    std::optional<DebugStop> watch_pending_;
    DebugStop debug_stop_;

    std::optional<std::string> fault_;
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

}  // namespace emu

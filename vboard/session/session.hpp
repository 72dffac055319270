// One power-on of the virtual board: a fresh board, the image booted on the emulated
// core, the EEPROM kept in a file, faults switched in, and what a person would look at
// collected at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.hpp"
#include "sim/flags.hpp"
#include "sim/led.hpp"
#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/session/semihosting.hpp"
#include "vboard/views/blink.hpp"
#include "vboard/views/display.hpp"

namespace sim {
class Board;
}

namespace emu {

struct Faults {
    bool no_eeprom = false;                     // no device answers at 0xA0
    bool nack_word_address = false;             // the device refuses the word address
    bool nack_data = false;                     // the device refuses the data byte
    bool sda_low = false;                       // the device holds SDA low for good
    std::optional<std::uint64_t> nack_at;       // the device refuses its k-th acknowledge (from 0)
    std::optional<double> write_cycle_ms;       // a slow internal write cycle
    std::optional<std::uint64_t> power_cut_us;  // power goes away at this model time
};

class EepromFile;

// A file the board was asked to write (a VCD, a PNG) could not be written.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct BootOptions {
    std::string eeprom_file;       // empty: a fresh device, not kept
    bool fresh_eeprom = false;     // start erased whatever eeprom_file holds; it is replaced
    EepromFile* eeprom = nullptr;  // opened and locked by the caller: in eeprom_file's place
    // Asked between chunks of simulation: true ends the run at once, as a power cut.
    std::function<bool()> interrupted;
    Faults faults;
    bool stop_at_idle = true;  // end when the core parks in its final loop
    int blink_periods = 3;     // end after this many complete blink periods (0: never)
    double time_limit_ms = 60'000;
    double after_idle_ms = 0;          // run on this long after the core parked
    std::string vcd_path;              // record the bus lines
    bool fast_forward = true;          // skip wait loops exactly (false: every instruction runs)
    bool record_vcd = false;           // record them even without a file (vcd_text())
    std::size_t history_mb = 64;       // the GDB server's snapshots of this power-up, at most
    std::size_t vcd_limit = SIZE_MAX;  // changes recorded at most, a boot
    // Keep each boot's bus transactions decoded (bus()), at most this many (0: none).
    std::size_t bus_limit = 0;
    // SRAM and the LCD's display RAM at power-up: arbitrary, as on the parts, from a
    // generator seeded with power_up_seed or, without one, with the boot's number (1 for
    // the first), so runs repeat; all zeros when power_up_zero.
    std::optional<std::uint64_t> power_up_seed;
    bool power_up_zero = false;
    bool check_uninit = false;     // flag loads of SRAM bytes not written since power-up
    Observer* observer = nullptr;  // sees every boot's core (coverage, profile, timeline)
    // `bkpt 0xab` as a semihosting call (semihosting.hpp) instead of a fault; what the
    // image writes goes to semihost_output (null: standard output).
    bool semihosting = false;
    Semihosting::Output semihost_output;
};

struct BootResult {
    enum class End { Idle, Blinking, TimeLimit, PowerCut, Fault, Interrupted, Exit };
    End end = End::TimeLimit;
    std::string fault;    // End::Fault: what the core did
    int exit_status = 0;  // End::Exit: the status of the image's semihosting exit

    sim::Cycles end_time = 0;
    std::optional<sim::Cycles> idle_time;
    std::uint32_t parked_pc = 0;
    bool parked_in_entry = true;  // false: a branch to itself outside entry's final loop
    std::uint64_t instructions = 0;
    std::uint64_t instructions_to_idle = 0;
    std::uint64_t skipped_instructions = 0;   // of instructions, those fast-forwarded
    std::uint64_t systicks = 0;               // SysTick exceptions taken
    std::optional<std::uint32_t> tick_count;  // the firmware's own millisecond counter
    std::uint32_t stack_high_water = 0;
    std::uint64_t trace_hash = 0;
    std::map<std::string, sim::Flags::Entry> flags;

    std::vector<sim::Led::Change> led;
    BlinkReport blinks;

    Picture picture;
    bool lcd_visible = false;
    std::optional<Text> text;  // when the image carries font_8x16

    std::array<std::uint8_t, 256> eeprom{};
    bool eeprom_saved = false;
    double wall_seconds = 0;

    static const char* end_name(End e);
    std::string summary() const;
    // One line a flag, with what the model saw first: "flag scl-not-on-pin x3: SCL: ...".
    std::string flag_lines() const;
};

// The blink codes' lengths as the image has them (or the default ones).
std::vector<std::uint8_t> beep_codes_of(const Image& image);

// The firmware's font, when the image's symbol table has it.
std::optional<std::vector<std::uint8_t>> font_of(const Image& image);

class BusRecord;
class Machine;
class VcdRecorder;
struct Snapshot;

// "slow-write" switched on without a length gives the write cycle kSlowWriteMs.
inline constexpr double kSlowWriteMs = 50;

// One fault switch, as every front-end names and shows it: the command line's flag is
// "--" + name, `monitor fault` and the page use the name, the page shows the label.
struct FaultSwitch {
    std::string_view name;
    std::string_view label;
    std::string_view help;
    bool (*on)(const Faults&);
    void (*set)(Faults&, bool on);
    // A switch that also takes a length: the command line's "--NAME MS" sets it (on is
    // then the default length). Empty and null for a plain switch.
    std::string_view value_name = {};
    void (*set_ms)(Faults&, double ms) = nullptr;
};

// The fault switches, in the order every front-end lists them.
std::span<const FaultSwitch> fault_switches();
// The switch of that name, or null.
const FaultSwitch* find_fault(std::string_view name);
// "no-eeprom, nack-word, ...": what an unknown name is answered with.
std::string fault_names();

// A board on the bench: one image, an EEPROM that keeps its bytes across power cycles,
// fault switches that can be thrown at any instant, and what a person looks at. The
// command line, the GDB server and the web page all drive the board through this.
class Session {
public:
    // Nothing is powered yet. The EEPROM starts from options.eeprom (or eeprom_file,
    // opened, checked and locked for the session's life: EepromFileError if it cannot be),
    // else fresh (all 0xFF).
    Session(const Image& image, BootOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A fresh board and core at reset, the EEPROM holding what it kept, the faults as
    // they stand. Powers off first (keeping the EEPROM) if the board is on.
    void power_on();
    // Power goes. Unless cut, a write cycle the firmware started is waited out first, as
    // the supply's hold-up would; cut loses it. The EEPROM keeps what it committed.
    void power_off(bool cut = false);
    bool powered() const { return powered_; }
    // The emulated core's engine, handed from one session on an image to the next (a
    // campaign of boots): the next power_on runs on it instead of a new one, exactly as
    // on a new one. give_engine only while off, and only an engine that holds this image;
    // take_engine powers off first.
    void give_engine(std::unique_ptr<Machine> engine);
    std::unique_ptr<Machine> take_engine();
    int boots() const { return boots_; }  // power-ups so far

    // Runs the core until model time t or until stop() holds (asked between chunks).
    // A core fault ends the run and is kept: fault() then says what the core did.
    void run_until(sim::Cycles t, const std::function<bool()>& stop = {});
    const std::optional<std::string>& fault() const { return fault_; }
    // Runs the core until exactly n instructions have run (Machine::run_to_instruction);
    // false when stopped short (by stop, or at time `until`) or when n lies behind.
    bool run_to_instruction(std::uint64_t n, const std::function<bool()>& stop = {},
                            sim::Cycles until = ~sim::Cycles{0});

    // Valid from the first power-up on; after power_off they hold the board as it was
    // when power went, until the next power_on.
    Machine& machine() { return *machine_; }
    sim::Board& board() { return *board_; }
    const Image& image() const { return image_; }
    sim::Cycles now() const;

    // Switches a fault by name, on the live board at this instant and for later boots.
    // False for an unknown name.
    bool set_fault(const std::string& name, bool on);
    // Every switch at once, as set_fault does one.
    void set_faults(const Faults& faults);
    const Faults& faults() const { return options_.faults; }
    // The EEPROM's array as it stands (the live device's when powered).
    std::array<std::uint8_t, 256> eeprom() const;
    // Only while the board is off, as one would with a programmer on the bench.
    bool set_eeprom(const std::array<std::uint8_t, 256>& bytes);
    // Replaces the EEPROM file (when there is one) with the EEPROM's array, atomically;
    // EepromFileError when it cannot.
    void save_eeprom() const;
    const BootOptions& options() const { return options_; }

    // The whole board now (emu/snapshot.hpp), and back to one: the board powered, its
    // models, core and fault switches as they were then. A restore into a later
    // power-up of the same image is as good.
    Snapshot save() const;
    void restore(const Snapshot& s);

    // What a person looks at now; the run's own fields (end, times) as far as known.
    BootResult snapshot_result() const;
    // The bus lines recorded since this boot's power-up, when options.vcd_path is set.
    std::string vcd_text() const;
    void write_vcd(const std::string& path) const;  // OutputError when it cannot
    // This boot's bus transactions decoded so far, when options.bus_limit is set; a
    // transfer the power cut short is closed there. Null otherwise.
    const BusRecord* bus() const { return bus_.get(); }
    // The image's blink patterns, as decode_blinks takes them.
    const std::vector<std::uint8_t>& beeps() const { return beeps_; }
    // The image's symbols were replaced (a debugger loaded a rebuilt image): what the
    // board read from them is read again.
    void symbols_changed() { beeps_ = beep_codes_of(image_); }
    // Semihosting switched for this power-up from now on and for later ones.
    void set_semihosting(bool on);
    bool semihosting() const { return options_.semihosting; }
    // The status the image exited with through semihosting, once the core has made that
    // call in this power-up.
    std::optional<int> exit_status() const;

private:
    void apply_faults();
    void apply_semihosting();

    const Image& image_;
    BootOptions options_;
    std::vector<std::uint8_t> beeps_;
    std::array<std::uint8_t, 256> eeprom_{};
    std::unique_ptr<EepromFile> own_file_;
    EepromFile* file_ = nullptr;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<VcdRecorder> vcd_;
    std::unique_ptr<BusRecord> bus_;
    std::unique_ptr<Machine> machine_;
    std::optional<std::string> fault_;
    Semihosting semihosting_;
    bool powered_ = false;
    int boots_ = 0;
};

// What ends a run of the board as `vboard run` runs it: the core idling in its final
// loop, the LED's code blinked for enough periods, the time limit or the power cut.
class RunEnd {
public:
    // From the session's options, for its current power-up.
    explicit RunEnd(Session& s);
    sim::Cycles limit() const { return limit_; }  // run no further than this
    bool power_cut() const { return cut_; }       // the limit is a power cut
    // The stop predicate, asked between chunks: true at idle or after the blink periods.
    bool reached();
    // The end the board has reached, if any.
    std::optional<BootResult::End> end() const;

private:
    Session& s_;
    sim::Cycles limit_ = 0;
    bool cut_ = false;
    bool stop_at_idle_ = true;
    int blink_periods_ = 0;
    std::size_t seen_changes_ = 0;
    bool blink_done_ = false;
};

// The session's end: power goes (cut for a power cut or an interrupted run), the EEPROM
// file is written, the VCD too, and the board as it was is the result.
BootResult finish(Session& s, BootResult::End end);

BootResult boot(const Image& image, const BootOptions& options);
// The powered session run on as a boot of its options ends: idle, its blink code, the
// limit; then finish.
BootResult run_on(Session& s);
// The boot of s's options taken up from a snapshot of it (emu/snapshot.hpp), with these
// faults: the snapshot taken with the same options but for faults that had changed
// nothing by then (a power cut or a refused acknowledge still to come). s may be used
// again: a board that keeps its translated code runs sooner. Its VCD starts there.
BootResult boot_from(Session& s, const Faults& faults, const Snapshot& start);

}  // namespace emu

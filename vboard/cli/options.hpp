// The command line's pieces that every sub-command shares: the board options (defined
// once, added to run, sweep and serve alike), strict numbers, output files checked before
// the board powers up, and the exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "vboard/session/session.hpp"

namespace vboard {

// Exit statuses, as --help states them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBlink = 1;  // run: a blink code; sweep: an outcome neither old nor new
inline constexpr int kExitInput =
    2;  // image, EEPROM file, option value, output path, a failed write
inline constexpr int kExitFault = 3;     // core fault or --limit reached
inline constexpr int kExitInternal = 4;  // the virtual board itself failed
inline constexpr int kExitSignal = 128;  // + the signal's number: interrupted
// The footer every sub-command's --help ends with.
extern const char* const kExitHelp;

// Bad input of any kind: one line naming what and why, exit 2.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bounds the simulation honours without overflow in its cycle counts (72 per us).
inline constexpr double kMaxMs = 1e9;  // about 11.6 days of model time
inline constexpr std::uint64_t kMaxUs = 1'000'000'000'000;

struct BoardArgs {
    std::string image;   // default: the build's firmware.elf
    std::string eeprom;  // default: the build's eeprom.bin; empty: a fresh device, not kept
    bool fresh = false;
    emu::Faults faults;
    double limit_ms = 60'000;
    bool no_skip = false;  // run every wait loop on the core
    std::optional<std::uint64_t> power_up_seed;
    bool power_up_zero = false;
    bool check_uninit = false;
};

// IMAGE, --eeprom, --fresh-eeprom, --no-skip and, with `limit`, --limit.
void add_board_options(CLI::App& app, BoardArgs& a, bool limit = true);
// What every sub-command's boots take from them: the faults and --no-skip.
emu::BootOptions board_boot(const BoardArgs& a);
// Every fault switch as --NAME (--NAME MS for one that takes a length); --power-cut US
// when `power_cut` (sweep has its own).
void add_fault_options(CLI::App& app, emu::Faults& f, bool power_cut = true);

// Strict numbers: decimal only, finite, within [lo, hi]; a count is a plain integer.
// Throw CLI::ValidationError naming the option.
double parse_number(const std::string& option, const std::string& text, double lo, double hi);
std::uint64_t parse_count(const std::string& option, const std::string& text, std::uint64_t lo,
                          std::uint64_t hi);

CLI::Option* add_number(CLI::App& app, const std::string& name, double& v, double lo, double hi,
                        const std::string& help);
template <class T>
CLI::Option* add_count(CLI::App& app, const std::string& name, T& v, T lo, T hi,
                       const std::string& help) {
    return app
        .add_option_function<std::string>(
            name,
            [&v, name, lo, hi](const std::string& s) {
                v = T(parse_count(name, s, std::uint64_t(lo), std::uint64_t(hi)));
            },
            help)
        ->type_name("N");
}

// Refuses an output path that cannot be written, before anything runs: a directory, a
// device or FIFO, a folder that takes no new file. Leaves no file behind. Returns the
// file to write: what a symbolic link names, else the path. Throws InputError.
// Boots' numbered outputs share one folder: `probe` false skips the folder's test.
std::string check_output(const std::string& path, const std::string& what, bool probe = true);
// Whether two names are one file: the same inode when either exists, else the same path
// once links and dots are resolved.
bool same_file(const std::string& a, const std::string& b);
// An output is written to part_of(path), a temporary name beside it, then put in place
// by rename: a failed write leaves what was there. output_error removes the part and
// names the file and the reason.
std::string part_of(const std::string& path);
InputError output_error(const std::string& path, const std::string& what, const std::string& part,
                        const std::exception& e);
void put_in_place(const std::string& part, const std::string& path, const std::string& what);
// NAME.png -> NAME-n.png (NAME -> NAME-n without an extension): one file per boot.
std::string numbered(const std::string& path, int n);
// Standard output flushed and checked: InputError when a write to it failed.
void check_stdout();

// SIGINT, SIGTERM and SIGHUP set the flag, which runs ask between chunks of simulation; a second
// one ends the process at once (the EEPROM file is only ever renamed into place, so even
// then it is whole).
void catch_signals();
int caught_signal();  // 0: none yet
std::function<bool()> interrupted();

// With --scenario: an option given that the file sets itself (a fault, or one named) is
// refused by name, "--scenario sets WHAT itself: leave out --eeprom". Throws InputError.
void refuse_scenario_options(const CLI::App& app, std::initializer_list<const char*> names,
                             const std::string& what);

// A sub-command: its options registered on `app`, its body run once the line is parsed.
struct Command {
    CLI::App* app = nullptr;
    std::function<int()> body;  // returns the exit status
};

}  // namespace vboard

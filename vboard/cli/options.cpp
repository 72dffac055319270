/*
 * Gives the sub-commands their shared groundwork: options parsed into checked values, output paths
 * settled before they are written, and signals turned into a flag. Option callbacks write by
 * reference into structs the caller owns, which must therefore outlive the parse; board_boot then
 * copies the board's settings into the boot options. A bad option value throws
 * CLI::ValidationError while parsing, whereas trouble with output files or standard output becomes
 * an InputError. For output, check_output finds the real target, part_of names a temporary file
 * beside it, and put_in_place renames that over the target or output_error removes it. The signal
 * flag is set once and never cleared, so all its readers agree that the run is over.
 */
#include "vboard/cli/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vboard {

const char* const kExitHelp =
    "exit status: 0 the board idled, ran its --ms or lost power as asked; 1 it ended in a\n"
    "blink code; 2 an input error (image, EEPROM file, option value, output path) or a\n"
    "failed write, with one line saying what and why; 3 a core fault or --limit reached;\n"
    "4 the virtual board itself failed; 128+N interrupted by signal N (Ctrl-C: 130), the\n"
    "EEPROM file then holding what the EEPROM had committed. With --semihosting, the\n"
    "image's exit call ends the run with the image's status.";

namespace {

// Bounds appear in messages with at most six significant digits: 60000 stays 60000, while 3600000
// reads 3.6e+06.
std::string format_bound(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Holds 0 until a signal comes, then the number of the first one. The type is one that a handler
// may write while the main code reads it.
volatile std::sig_atomic_t g_signal = 0;

// The first signal is only noted, for loops that poll the flag. A second one, the same or another,
// ends the process by its default action, so code that is slow to poll can still be stopped.
extern "C" void on_signal(int sig) {
    if (g_signal != 0) {
        std::signal(sig, SIG_DFL);
        // The signal being handled is blocked until the handler returns, so this takes effect just
        // after the return.
        std::raise(sig);
        return;
    }
    g_signal = sig;
}

}  // namespace

// Text that is no number is quoted in the message, and a number outside lo..hi is not. With 0 to
// 60000, "1e3" gives 1000, "5ms" fails the character test and "70000" fails the range.
double parse_number(const std::string& option, const std::string& text, double lo, double hi) {
    const std::string want = "takes a number from " + format_bound(lo) + " to " + format_bound(hi);
    // Plain decimal only: from_chars alone would take "inf", "nan" and hex digits too.
    bool digit = false, ok = !text.empty();
    for (char c : text) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') ok = false;
    }
    double v = 0;
    if (ok && digit) {
        // from_chars takes a leading minus but no plus, so a plus is stepped over.
        const char* b = text.data() + (text[0] == '+' ? 1 : 0);
        const char* e = text.data() + text.size();
        const auto r = std::from_chars(b, e, v);
        // The end pointer catches leftovers: "1.2.3" passes the character test but parsing stops
        // after "1.2".
        ok = r.ec == std::errc() && r.ptr == e && std::isfinite(v);
    } else {
        ok = false;
    }
    if (!ok) throw CLI::ValidationError(option, want + ", not '" + text + "'");
    if (!(v >= lo && v <= hi)) throw CLI::ValidationError(option, want + ", not " + text);
    return v;
}

// Unsigned from_chars accepts no sign and no spaces, so "-1" is refused as malformed and cannot
// wrap round to a huge count.
std::uint64_t parse_count(const std::string& option, const std::string& text, std::uint64_t lo,
                          std::uint64_t hi) {
    const std::string want =
        "takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    std::uint64_t v = 0;
    const char* e = text.data() + text.size();
    const auto r = std::from_chars(text.data(), e, v, 10);
    if (text.empty() || r.ptr != e ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
        throw CLI::ValidationError(option, want + ", not '" + text + "'");
    }
    // Digits too many for 64 bits, such as 18446744073709551616, are still a whole number, so they
    // get the range message.
    if (r.ec == std::errc::result_out_of_range || v < lo || v > hi) {
        throw CLI::ValidationError(option, want + ", not " + text);
    }
    return v;
}

// v is held by reference and keeps its earlier value, the default, when the option is absent or
// its text is refused.
CLI::Option* add_number(CLI::App& app, const std::string& name, double& v, double lo, double hi,
                        const std::string& help) {
    return app
        .add_option_function<std::string>(
            name, [&v, name, lo, hi](const std::string& s) { v = parse_number(name, s, lo, hi); },
            help)
        ->type_name("N");
}

void add_board_options(CLI::App& app, BoardArgs& a, bool limit) {
    // Set before the options are added, because capture_default_str copies the current value into
    // the help.
    a.image = VBOARD_DEFAULT_IMAGE;
    a.eeprom = VBOARD_DEFAULT_EEPROM;
    app.add_option("image", a.image,
                   "firmware.elf (the developer's image) or a flashable .bin/.hex, whose first "
                   "eight vector words must sum to 0 as the boot ROM requires")
        ->type_name("IMAGE")
        ->capture_default_str();
    app.add_option("--eeprom", a.eeprom, "EEPROM contents, a 256-byte file kept across runs")
        ->type_name("FILE")
        ->capture_default_str();
    app.add_flag("--fresh-eeprom", a.fresh,
                 "start from an all-0xFF EEPROM (the file, a regular one, is then replaced)");
    if (limit) {
        add_number(app, "--limit", a.limit_ms, 0, kMaxMs,
                   "give up after this many simulated ms (default 60000)")
            ->type_name("MS");
    }
    app.add_flag("--no-skip", a.no_skip,
                 "run every wait loop on the core (the same results, slower)");
    app.add_option_function<std::string>(
           "--power-up",
           [&a](const std::string& s) {
               if (s != "seeded" && s != "zero")
                   throw CLI::ValidationError("--power-up",
                                              "'" + s + "' is neither seeded nor zero");
               a.power_up_zero = s == "zero";
           },
           "SRAM and the LCD's display RAM at power-up: seeded (arbitrary bytes, the default) "
           "or zero")
        ->type_name("MODE");
    app.add_option_function<std::string>(
           "--power-up-seed",
           [&a](const std::string& s) {
               a.power_up_seed = parse_count("--power-up-seed", s, 0, UINT64_MAX);
           },
           "seed of the power-up contents (default: the boot's number, 1 for the first)")
        ->type_name("N");
    app.add_flag("--check-uninit", a.check_uninit,
                 "flag every load of an SRAM byte not written since power-up, with the PC, "
                 "the address and its symbol (slower)");
    // Saving over the image, or taking it for a blank device with --fresh-eeprom, loses it.
    app.parse_complete_callback([&a] {
        // Runs after parsing, when both paths are final whatever their order on the command line.
        // An empty EEPROM name skips the test.
        if (!a.eeprom.empty() && same_file(a.eeprom, a.image))
            throw CLI::ValidationError("--eeprom", a.eeprom + " is the image");
    });
}

// Carries over only what the boot itself needs. The image, the EEPROM file, --fresh-eeprom and the
// limit stay in BoardArgs for the caller to handle.
emu::BootOptions board_boot(const BoardArgs& a) {
    emu::BootOptions boot;
    boot.faults = a.faults;
    boot.fast_forward = !a.no_skip;
    boot.power_up_seed = a.power_up_seed;
    boot.power_up_zero = a.power_up_zero;
    boot.check_uninit = a.check_uninit;
    return boot;
}

// Options come from the fault table: an entry with set_ms takes a time in ms, any other is a flag.
// The callbacks keep references to f and to the table's entries, so both must last until parsing
// is done.
void add_fault_options(CLI::App& app, emu::Faults& f, bool power_cut) {
    for (const emu::FaultSwitch& s : emu::fault_switches()) {
        const std::string flag = "--" + std::string(s.name);
        const std::string help(s.help);
        if (s.set_ms) {
            app.add_option_function<std::string>(
                   flag,
                   [&f, &s, flag](const std::string& text) {
                       s.set_ms(f, parse_number(flag, text, 0, kMaxMs));
                   },
                   help)
                ->type_name(std::string(s.value_name))
                ->group("Faults");
        } else {
            // --NAME=false switches it off again, as a plain flag takes it.
            app.add_flag_function(
                   flag, [&f, &s](std::int64_t n) { s.set(f, n > 0); }, help)
                ->group("Faults");
        }
    }
    if (!power_cut) return;
    app.add_option_function<std::string>(
           "--power-cut",
           [&f](const std::string& s) {
               f.power_cut_us = parse_count("--power-cut", s, 0, kMaxUs);
           },
           "power goes away after this many simulated microseconds")
        ->type_name("US")
        ->group("Faults");
}

// "out/log.txt" in process 42 gives "out/.log.txt.42.part". Staying in the target's folder keeps
// the later rename within one file system, and the process number keeps two runs apart.
std::string part_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + "." + std::to_string(::getpid()) + ".part";
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    const bool ea = ::stat(a.c_str(), &sa) == 0;
    const bool eb = ::stat(b.c_str(), &sb) == 0;
    // Device and inode also match hard links and symbolic links. If just one path exists, they
    // can't be the same file.
    if (ea || eb) return ea && eb && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    namespace fs = std::filesystem;
    std::error_code e1, e2;
    // With neither file there yet, the paths are compared as text once made absolute and
    // normalised, so "x/../a" equals "a". A path that can't be resolved counts as different.
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, e1), e1);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, e2), e2);
    return !e1 && !e2 && ca == cb;
}

// Returns the path to write, which differs from the given one when that is a symbolic link.
// Renaming onto the link itself would replace the link and leave its file as it was.
std::string check_output(const std::string& path, const std::string& what, bool probe) {
    if (path.empty()) throw InputError(what + ": an empty file name");
    const std::string name = what + " " + path;
    // Always throws; the string return type is never used. The code after each call relies on
    // this, for instance on fd being valid.
    auto refuse = [&](const std::string& why) -> std::string {
        throw InputError("cannot write " + name + ": " + why);
    };
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The link stays; what it names is replaced.
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real)) {
            target = real;
        } else if (errno == ENOENT) {
            // A link to a file not made yet: that file is made, as the EEPROM's would be.
            namespace fs = std::filesystem;
            std::error_code ec;
            const fs::path to = fs::read_symlink(path, ec);
            if (ec) refuse(ec.message());
            // A relative link counts from the link's own folder: "out/a" pointing to "b" means
            // "out/b".
            target = (to.is_absolute() ? to : fs::path(path).parent_path() / to).string();
        } else {
            refuse(std::strerror(errno));
        }
    }
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw InputError(name + " is a directory");
        // Replaced by rename: a device or a FIFO must not be.
        if (!S_ISREG(st.st_mode)) throw InputError(name + " is not a regular file");
    } else if (errno != ENOENT) {
        refuse(std::strerror(errno));
    }
    if (!probe) return target;
    // Created and removed again: the only sure test that the folder takes a new file.
    const std::string part = part_of(target);
    // O_EXCL makes this fail on a file that already exists, so the unlink below removes only what
    // was created here.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) refuse(std::strerror(errno));
    ::close(fd);
    ::unlink(part.c_str());
    return target;
}

// Removes the unfinished file and returns the error for the caller to throw. Only the text after
// the last ": " is kept, so "cannot open x.part: No space left on device" becomes "No space left
// on device", without the temporary name.
InputError output_error(const std::string& path, const std::string& what, const std::string& part,
                        const std::exception& e) {
    ::unlink(part.c_str());
    // The reason as given, under the name the user knows.
    std::string why = e.what();
    if (const auto colon = why.rfind(": "); colon != std::string::npos) why = why.substr(colon + 2);
    return InputError("cannot write " + what + " " + path + ": " + why);
}

// The rename swaps the finished file in as one step; if it fails, the old file is still there and
// the temporary one is removed.
void put_in_place(const std::string& part, const std::string& path, const std::string& what) {
    if (std::rename(part.c_str(), path.c_str()) == 0) return;
    // Read before unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    throw InputError("cannot write " + what + " " + path + ": " + why);
}

std::string numbered(const std::string& path, int n) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot counts only inside the file name and not at its start: with n = 2, "out/a.txt" gives
    // "out/a-2.txt", but "out/.rc" gives "out/.rc-2" and "a.d/log" gives "a.d/log-2".
    const bool ext =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = "-" + std::to_string(n);
    if (!ext) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

void check_stdout() {
    // The stream's error flag may stem from an earlier write whose errno is long gone. Clearing it
    // first avoids reporting an unrelated reason.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw InputError(std::string("cannot write standard output: ") +
                         (errno ? std::strerror(errno) : "a write failed"));
    }
}

// Until this is called the flag stays 0 and these signals keep the action they had.
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // Writes in progress (the EEPROM file, standard output) go on: the flag is enough.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);  // the terminal went: end as on Ctrl-C
}

int caught_signal() { return g_signal; }

std::function<bool()> interrupted() {
    return [] { return g_signal != 0; };
}

// Call after parsing: only options really given count, so defaults pass. The group name must match
// the one add_fault_options uses, which is how new fault switches are covered without being listed
// in names.
void refuse_scenario_options(const CLI::App& app, std::initializer_list<const char*> names,
                             const std::string& what) {
    for (const CLI::Option* o : app.get_options()) {
        if (o->count() == 0) continue;
        bool set = o->get_group() == "Faults";
        for (const char* n : names) set = set || o->check_name(n);
        if (set)
            throw InputError("--scenario sets " + what + " itself: leave out " + o->get_name());
    }
}

}  // namespace vboard

// vboard: boots the unmodified firmware image on the virtual board and shows what a
// person would look at: the LCD, the LED's blink code, the EEPROM kept in a file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "emu/image.hpp"
#include "emu/session.hpp"

namespace {

// The two default paths are macros that expand to string literals, so the compiler joins them into
// this one text and the help shows the same defaults that Args and parse() use.
const char kUsage[] =
    "usage: vboard run [IMAGE] [options]     boot the image and show the board\n"
    "       vboard bench [IMAGE]             simulated time per wall second\n"
    "       vboard --help\n"
    "\n"
    "IMAGE is firmware.elf (the developer's image) or a flashable .bin/.hex, whose first\n"
    "eight vector words must sum to 0 as the boot ROM requires. Default: " VBOARD_DEFAULT_IMAGE "\n"
    "\n"
    "run ends when the core idles in its final loop after main returns, when the LED has\n"
    "blinked its error code for --periods periods, or after --ms of simulated time.\n"
    "\n"
    "options:\n"
    "  --eeprom FILE     EEPROM contents, kept across runs (default " VBOARD_DEFAULT_EEPROM ")\n"
    "  --fresh-eeprom    start from an all-0xFF EEPROM (the file is then overwritten)\n"
    "  --boots N         power-cycle the board N times on one EEPROM, one line per boot\n"
    "  --periods N       blink periods to watch before ending (default 3)\n"
    "  --ms T            run exactly T ms of simulated time (idle and blinking go on)\n"
    "  --limit T         give up after T simulated ms (default 60000)\n"
    "  --png FILE        also write the LCD picture as a PNG\n"
    "  --scale N         PNG pixels per LCD pixel (default 4)\n"
    "  --vcd FILE        record SCL, SDA, SCK, MOSI, LCD CS/A0/reset and the LED\n"
    "  --no-lcd          do not print the LCD picture\n"
    "  --no-skip         run every wait loop on the core (the same results, slower)\n"
    "faults:\n"
    "  --no-eeprom       no device answers on the I2C bus\n"
    "  --nack-word       the EEPROM refuses the word address\n"
    "  --nack-data       the EEPROM refuses the data byte\n"
    "  --slow-write MS   the EEPROM's write cycle lasts MS ms\n"
    "  --sda-low         the EEPROM holds SDA low\n"
    "  --power-cut US    power goes away after US simulated microseconds\n"
    "\n"
    "exit status: 0 the board idled, ran its --ms or lost power as asked, 1 it ended in a\n"
    "blink code, 2 usage or image error, 3 core fault or --limit reached.\n";

// Prints the reason before the usage text, both to stderr, and ends the process with status 2.
// Being noreturn, it lets number(), the val lambda and the end of main's try block call it without
// a return value to follow.
[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "vboard: %s\n\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// What the command line asked for. `boot` goes to emu::boot as it stands for each boot of run();
// the other fields steer only this program's own work around it.
struct Args {
    std::string command;
    std::string image = VBOARD_DEFAULT_IMAGE;
    emu::BootOptions boot;
    bool fresh = false;
    int boots = 1;
    std::string png;
    int scale = 4;
    bool show_lcd = true;
    bool timed = false;  // --ms: the time limit is the end asked for
};

// Takes the whole argument or refuses it: strtod leaves `end` at the first character it could not
// use, so "12ms" stops at the m and is an error, while "1e3" gives 1000. Callers that need an
// integer cast the result, which drops the fraction.
double number(const char* opt, const char* v) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || d < 0) usage_error(std::string(opt) + " takes a number >= 0");
    return d;
}

// Walks the arguments once, left to right, so a repeated option keeps its last value. Words
// without a leading dash are collected in `pos` and sorted out after the loop, which lets options
// stand before, between or after the command and the image.
Args parse(int argc, char** argv) {
    Args a;
    // Set before the loop so that --eeprom can replace it. The options bench() builds for itself
    // do not get this path.
    a.boot.eeprom_file = VBOARD_DEFAULT_EEPROM;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        // Fetches the current option's value and moves `i` past it, so the loop does not read the
        // value as an argument of its own. The next word is taken whatever it looks like, even
        // with a leading dash.
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(o + " needs a value");
            return argv[++i];
        };
        if (o == "-h" || o == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (o == "--eeprom") a.boot.eeprom_file = val();
        else if (o == "--fresh-eeprom") a.fresh = true;
        else if (o == "--boots") a.boots = int(number("--boots", val()));
        else if (o == "--periods") a.boot.blink_periods = int(number("--periods", val()));
        else if (o == "--ms") {
            // Turns off both other ends, idling and counted blink periods, so the time limit is
            // what ends a healthy run. `timed` then tells status_of() that reaching the limit is
            // success.
            a.boot.time_limit_ms = number("--ms", val());
            a.boot.stop_at_idle = false;
            a.boot.blink_periods = 0;
            a.timed = true;
        } else if (o == "--limit") a.boot.time_limit_ms = number("--limit", val());
        else if (o == "--png") a.png = val();
        else if (o == "--scale") a.scale = int(number("--scale", val()));
        else if (o == "--vcd") a.boot.vcd_path = val();
        else if (o == "--no-lcd") a.show_lcd = false;
        else if (o == "--no-skip") a.boot.fast_forward = false;
        else if (o == "--no-eeprom") a.boot.faults.no_eeprom = true;
        else if (o == "--nack-word") a.boot.faults.nack_word_address = true;
        else if (o == "--nack-data") a.boot.faults.nack_data = true;
        else if (o == "--slow-write") a.boot.faults.write_cycle_ms = number("--slow-write", val());
        else if (o == "--sda-low") a.boot.faults.sda_low = true;
        else if (o == "--power-cut") a.boot.faults.power_cut_us = std::uint64_t(number("--power-cut", val()));
        else if (!o.empty() && o[0] == '-') usage_error("unknown option " + o);
        else pos.push_back(o);
    }
    // pos[0] is the command and pos[1], if given, the image, so three words such as "run a.elf
    // b.bin" are one too many.
    if (pos.empty()) usage_error("no command");
    a.command = pos[0];
    if (pos.size() > 2) usage_error("more than one image");
    if (pos.size() == 2) a.image = pos[1];
    // number() lets 0 through, and the cast turns 0.5 into 0. Refusing both here guarantees run()
    // at least one boot to report.
    if (a.boots < 1) usage_error("--boots takes a number >= 1");
    return a;
}

std::string message(const emu::BootResult& r) {
    if (!r.text) return "(no font_8x16 in the image: LCD text unknown)";
    return r.text->joined();
}

void print_boot(const Args& a, const emu::BootResult& r) {
    if (a.show_lcd) {
        std::fputs(emu::to_terminal(r.picture).c_str(), stdout);
        // The picture is printed either way; this line tells the reader that the panel itself
        // would be dark.
        if (!r.lcd_visible) std::puts("(the panel shows nothing: display off, unpowered or in reset)");
    }
    if (r.text) {
        std::printf("LCD text:\n");
        for (int row = 0; row < emu::kTextRows; ++row) std::printf("  |%s|\n", r.text->row(row).c_str());
        if (r.text->cursor) std::printf("  cursor at row %d, column %d\n", r.text->cursor->first, r.text->cursor->second);
    }
    if (!r.led.empty()) {
        std::printf("LED:\n%s", emu::describe_timeline(r.led, 24).c_str());
        std::printf("blink code: %s\n", r.blinks.describe().c_str());
    }
    if (r.end == emu::BootResult::End::Fault) std::printf("core fault: %s\n", r.fault.c_str());
    // The temporary string behind c_str() lives until the end of the full printf expression, so
    // the pointer is valid for the call. Splitting it off into a pointer variable would leave that
    // dangling.
    std::printf("EEPROM byte 0: %u%s\n", r.eeprom[0],
                r.eeprom_saved ? (" (kept in " + a.boot.eeprom_file + ")").c_str() : "");
    std::printf("summary: %s\n", r.summary().c_str());
}

// Maps how a boot ended to the exit status promised in kUsage. Higher means worse, which run()
// relies on when it combines several boots.
int status_of(const Args& a, const emu::BootResult& r) {
    switch (r.end) {
        case emu::BootResult::End::Idle: return 0;
        case emu::BootResult::End::Blinking: return 1;
        case emu::BootResult::End::PowerCut: return 0;
        // The same end has two meanings: with --ms the limit was the wish, otherwise the board
        // failed to finish in time.
        case emu::BootResult::End::TimeLimit: return a.timed ? 0 : 3;
        case emu::BootResult::End::Fault: return 3;
    }
    return 3;
}

int run(const Args& a, const emu::Image& img) {
    // Done once, ahead of the loop, so with --boots only the first boot starts without the file.
    // The result is ignored, as a file that does not exist is no error here.
    if (a.fresh && !a.boot.eeprom_file.empty()) std::remove(a.boot.eeprom_file.c_str());
    int status = 0;
    for (int n = 1; n <= a.boots; ++n) {
        emu::BootResult r = emu::boot(img, a.boot);
        // A single boot gets the full report and the optional PNG; several boots get one line each
        // and no PNG.
        if (a.boots == 1) {
            print_boot(a, r);
            if (!a.png.empty()) {
                emu::write_png(r.picture, a.png, a.scale);
                std::printf("PNG: %s\n", a.png.c_str());
            }
        } else {
            std::string msg = message(r);
            // Joined LCD rows may contain newlines, which would break the one line per boot.
            for (char& c : msg) if (c == '\n') c = '/';
            std::printf("boot %d: %-20s EEPROM[0]=%-3u %s%s\n", n, msg.c_str(), r.eeprom[0],
                        r.summary().c_str(),
                        r.blinks.code ? (" | blink code " + std::to_string(*r.blinks.code)).c_str() : "");
            // Shows each line as its boot ends, even when stdout is a pipe and therefore buffered.
            std::fflush(stdout);
        }
        // The worst boot decides: idle, blinking, idle gives 0, 1, 0 and so exit status 1.
        status = std::max(status, status_of(a, r));
    }
    if (!a.boot.vcd_path.empty()) std::printf("VCD: %s\n", a.boot.vcd_path.c_str());
    return status;
}

// Times boots with options of its own; of the command line only the image has an effect.
int bench(const Args& a, const emu::Image& img) {
    auto report = [](const char* what, const emu::BootResult& r) {
        // end_time counts core cycles, so dividing by the core clock gives seconds. 10 s simulated
        // in 2 s of wall time prints a ratio of 5.00, and anything above 1 is faster than real
        // time.
        const double sim_s = double(r.end_time) / double(sim::kCoreHz);
        std::printf("%-28s %9.3f s simulated in %7.3f s wall: ratio %6.2f, %llu instructions\n", what,
                    sim_s, r.wall_seconds, sim_s / r.wall_seconds,
                    static_cast<unsigned long long>(r.instructions));
    };
    emu::BootOptions boot;  // a fresh EEPROM, not kept
    // Kept in `r` because the instruction count below comes from this boot, not from the second
    // one.
    emu::BootResult r = emu::boot(img, boot);
    report("boot to idle", r);
    // The same boot again in this process: without what the first pays once (the
    // library's code paged in, the allocator's first pages).
    report("boot to idle, second boot", emu::boot(img, boot));
    // idle_time is empty if the core never idled; the end of the run then stands in for it.
    std::printf("%-28s %llu instructions, %.3f ms simulated\n", "boot instruction count",
                static_cast<unsigned long long>(r.instructions_to_idle),
                double(r.idle_time.value_or(r.end_time)) / double(sim::kCyclesPerMs));
    // Without an EEPROM, and with the idle and blink-period ends switched off, the run fills its
    // 10'000 ms, so the figure covers a fixed stretch of simulated time.
    emu::BootOptions blink;
    blink.faults.no_eeprom = true;
    blink.stop_at_idle = false;
    blink.blink_periods = 0;
    blink.time_limit_ms = 10'000;
    report("10 s, no EEPROM (blinking)", emu::boot(img, blink));
    // The same fixed stretch with no fault set, for comparison with the blinking run.
    emu::BootOptions idle;
    idle.stop_at_idle = false;
    idle.blink_periods = 0;
    idle.time_limit_ms = 10'000;
    report("10 s, boot then idle", emu::boot(img, idle));
    (void)a;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Outside the try block because parse() throws nothing of its own for bad usage: it exits
    // through usage_error().
    const Args a = parse(argc, argv);
    try {
        // Loaded before the command is looked at, so a bad image is reported ahead of an unknown
        // command.
        const emu::Image img = emu::load_image(a.image);
        if (a.command == "run") return run(a, img);
        if (a.command == "bench") return bench(a, img);
        usage_error("unknown command " + a.command);
    } catch (const emu::ImageError& e) {
        // Handlers are tried in order, so this one must stay ahead of the general one for image
        // errors to exit with 2 instead of 3.
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 3;
    }
}

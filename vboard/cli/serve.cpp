// vboard serve: the board on a web page, on 127.0.0.1 unless told otherwise.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "vboard/cli/commands.hpp"
#include "vboard/core/image.hpp"
#include "vboard/session/eeprom-file.hpp"
#include "vboard/session/scenario.hpp"
#include "vboard/web/server.hpp"

namespace vboard {

namespace {

struct ServeArgs {
    BoardArgs board;
    emu::web::ServeOptions serve;
    std::string scenario;
    CLI::App* app = nullptr;
    CLI::Option* speed = nullptr;
    int gdb_port = 0;
    CLI::Option* gdb = nullptr;
};

// serve --scenario: the board's image, EEPROM (in memory only) and faults are the file's,
// and its pace unless --speed says otherwise.
void take_scenario(ServeArgs& a) {
    refuse_scenario_options(*a.app, {"image", "--eeprom", "--fresh-eeprom"},
                            "the image, the EEPROM and the faults");
    emu::Scenario sc = emu::read_scenario(a.scenario);
    if (!sc.image.empty()) a.board.image = sc.image;
    a.board.eeprom.clear();
    if (sc.speed && a.speed->count() == 0) a.serve.speed = *sc.speed;
    a.serve.scenario = std::move(sc);
}

int serve(ServeArgs& a) {
    if (*a.gdb) a.serve.gdb_port = a.gdb_port;
    // A download of the boot's trace is a few MB built on the board's thread and sent from
    // another. glibc takes the first such buffer freed as a reason to put the next ones in
    // its per-thread heaps, which then keep them: a server left in use grew to 120 MB. A
    // fixed threshold gives every large buffer back to the system as it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Each client holds a descriptor: as many as the system allows, so a crowd of them
    // meets the server's own limits rather than the process's.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (!a.scenario.empty()) take_scenario(a);
    emu::Image img;
    try {
        img = emu::load_image(a.board.image);
    } catch (const emu::ImageError& e) {
        if (!a.serve.scenario || a.serve.scenario->image.empty()) throw;
        throw InputError(a.serve.scenario->at(a.serve.scenario->image_line) +
                         ": image: " + e.what());
    }
    emu::BootOptions boot = board_boot(a.board);
    boot.fresh_eeprom = a.board.fresh;
    // Held here, not by the board, so that it can be let go of before a quick exit.
    std::unique_ptr<emu::EepromFile> file;
    if (!a.board.eeprom.empty()) {
        file = std::make_unique<emu::EepromFile>(a.board.eeprom, a.board.fresh);
        boot.eeprom = file.get();
    }
    emu::web::Server server(img, boot, a.serve);
    if (!server.start()) return kExitInput;
    const std::string& h = a.serve.host;
    const std::string shown = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    std::printf("vboard: serving the board on http://%s:%d/ (Ctrl-C to stop)\n", shown.c_str(),
                server.port());
    if (a.serve.gdb_port) {
        std::printf("vboard: GDB server on 127.0.0.1:%d for the same board\n", server.gdb_port());
        std::printf("connect: gdb-multiarch %s -ex \"target extended-remote :%d\"\n",
                    img.kind == emu::Image::Kind::Elf ? img.path.c_str() : "build/arm/firmware.elf",
                    server.gdb_port());
    }
    std::fflush(stdout);
    while (!caught_signal()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Powers the board off, waiting out a write cycle, and saves; then closes every
    // connection, whatever its client is doing.
    server.stop();
    const std::string failed = server.save_error();
    int status = kExitOk;
    if (failed.empty()) {
        std::printf("vboard: stopped; EEPROM byte 0 is %u\n", unsigned(server.eeprom()[0]));
    } else {
        std::fprintf(stderr, "vboard: stopped, the EEPROM not saved: %s\n", failed.c_str());
        status = kExitInput;
    }
    return status;
}

}  // namespace

Command add_serve(CLI::App& app) {
    auto a = std::make_shared<ServeArgs>();
    CLI::App* sub = app.add_subcommand("serve", "the board on a web page (see README)");
    sub->footer(
        "serve runs one board, at real-time pace unless --speed says otherwise, until SIGINT,\n"
        "SIGTERM or SIGHUP; the EEPROM file is the one named here, saved as it commits. The\n"
        "page answers only requests that name this server as 127.0.0.1, localhost or the\n"
        "--host address; --allow-host adds a name (mypi.local) the browser uses for it.\n"
        "--gdb serves GDB on 127.0.0.1 (whatever --host says) on the same board: connecting\n"
        "halts it, and the page shows it halted or running as GDB and the page move it.\n\n"
        "exit status: 0 stopped by a signal, the EEPROM saved; 2 an input error (image,\n"
        "EEPROM file, option value, a port it cannot listen on) or an EEPROM file that the\n"
        "last save, at the stop, could not write, with one line saying what and why; 4 the\n"
        "virtual board itself failed.");
    add_board_options(*sub, a->board, false);  // a page runs its board until stopped
    add_count(*sub, "--port", a->serve.port, 0, 65535,
              "listen on this port (default 8343; 0: any free one)");
    a->gdb = add_count(*sub, "--gdb", a->gdb_port, 0, 65535,
                       "also serve GDB on 127.0.0.1:PORT (0: a free port), on the same board: "
                       "connecting halts it")
                 ->type_name("PORT");
    sub->add_option_function<std::string>(
           "--host",
           [a](const std::string& s) {
               if (s.empty())
                   throw CLI::ValidationError("--host", "takes an address, not an empty one");
               a->serve.host = s;
           },
           "listen on this address instead of 127.0.0.1 (the page has no login)")
        ->type_name("ADDR");
    sub->add_option_function<std::vector<std::string>>(
           "--allow-host",
           [a](const std::vector<std::string>& names) {
               for (const std::string& n : names) {
                   if (!emu::web::host_name_ok(n))
                       throw CLI::ValidationError("--allow-host",
                                                  "takes a host name (letters, digits, '-' and "
                                                  "'.'), not '" +
                                                      n + "'");
                   a->serve.allow_hosts.push_back(n);
               }
           },
           "also answer a browser that names this server NAME (mypi.local, say); repeatable")
        ->type_name("NAME")
        ->allow_extra_args(false);
    a->speed =
        sub->add_option_function<std::string>(
               "--speed",
               [a](const std::string& s) {
                   const auto v = emu::web::speed_named(s);
                   if (!v) throw CLI::ValidationError("--speed", emu::web::kSpeedHelp);
                   a->serve.speed = *v;
               },
               "1 real time (default), 0.1 ten times slower (any factor down to 0.001), max as "
               "fast as it goes")
            ->type_name("S");
    sub->add_option("--scenario", a->scenario,
                    "start from a scenario file (its image, EEPROM, faults and pace) and play "
                    "its events; the EEPROM is then kept in memory only")
        ->type_name("FILE");
    a->app = sub;
    add_fault_options(*sub, a->board.faults);
    return {sub, [a] {
                catch_signals();
                return serve(*a);
            }};
}

}  // namespace vboard

// vboard run --gdb: the run's board behind the GDB server.
#include <cstdio>
#include <memory>

#include "vboard/cli/commands.hpp"
#include "vboard/gdb/server.hpp"
#include "vboard/views/insight.hpp"

namespace vboard {

int serve_gdb(const GdbArgs& gdb, emu::Image& image, const emu::BootOptions& boot,
              const std::function<int(const emu::BootResult&)>& show) {
    // Coverage and the profile of the whole session, for `monitor coverage` and `monitor
    // profile`, when the image has its DWARF.
    std::unique_ptr<emu::Insight> insight;
    emu::BootOptions options = boot;
    if (image.kind == emu::Image::Kind::Elf) {
        try {
            insight = std::make_unique<emu::Insight>(image, emu::read_debug_info(image.path));
            insight->observers.add(boot.observer);
            options.observer = insight->observers.get();
        } catch (const emu::DebugInfoError&) {
        }
    }
    emu::Session session(image, options);
    emu::gdb::Target target(session, image);
    target.set_insight(insight.get());
    target.set_limits({gdb.fpb, gdb.dwt});
    std::unique_ptr<emu::gdb::Server> server;
    try {
        server = std::make_unique<emu::gdb::Server>(target, gdb.port);
    } catch (const std::runtime_error& e) {
        throw InputError(e.what());
    }
    const int p = server->port();
    std::printf("vboard: GDB server on 127.0.0.1:%d, the board halted at the reset handler\n", p);
    std::printf("connect: gdb-multiarch %s -ex \"target extended-remote :%d\"\n",
                image.kind == emu::Image::Kind::Elf ? image.path.c_str() : "build/arm/firmware.elf",
                p);
    std::fflush(stdout);
    const std::function<bool()> quit = interrupted();
    emu::BootResult::End end = emu::BootResult::End::Interrupted;
    if (server->serve(quit) == emu::gdb::Server::End::Detached) {
        std::fprintf(stderr, "vboard: GDB detached; the board runs on to its end\n");
        end = target.run_to_end(quit);
    }
    server.reset();
    if (!session.powered()) {
        // Killed and never started again: what the board showed when its power went. A
        // signal still ends the session as one.
        std::fprintf(stderr, "vboard: the board was left off\n");
        if (end != emu::BootResult::End::Interrupted) end = emu::BootResult::End::PowerCut;
    }
    const emu::BootResult r =
        emu::finish(session, session.fault() ? emu::BootResult::End::Fault : end);
    return show(r);
}

}  // namespace vboard

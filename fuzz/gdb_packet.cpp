// Any bytes from a GDB client: the reader frames them, and every packet it lets through
// gets a reply from the protocol on a small board (one that parks at once), without a
// crash. A framed reply always reads back as the same body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/gdb/server.hpp"
#include "vboard/session/session.hpp"

namespace {

volatile std::size_t sink;

// SP at the top of SRAM, the reset handler a branch to itself.
emu::Image parked_image() {
    emu::Image img;
    img.flash.assign(emu::kFlashSize, 0xFF);
    const std::uint32_t words[2] = {emu::kSramBase + emu::kSramSize, 0x101};
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4; ++i)
            img.flash[std::size_t(4 * w + i)] = std::uint8_t(words[w] >> (8 * i));
    }
    img.flash[0x100] = 0xFE;  // b .
    img.flash[0x101] = 0xE7;
    return img;
}

void check_round_trip(const std::string& body) {
    emu::gdb::PacketReader r;
    r.feed(emu::gdb::frame(body));
    auto in = r.next();
    if (!in || in->kind != emu::gdb::Input::Kind::Packet) std::abort();
    auto back = emu::gdb::unescape(in->body);
    if (!back || *back != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static emu::Image image = parked_image();
    static emu::Session session(image, emu::BootOptions{});
    static emu::gdb::Target target(session, image);
    static emu::gdb::Protocol protocol(target);

    emu::gdb::PacketReader reader;
    reader.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    while (auto in = reader.next()) {
        if (in->kind != emu::gdb::Input::Kind::Packet) continue;
        if (in->body.size() > emu::gdb::kMaxPacket) std::abort();
        const std::string& p = in->body;
        // Running, restarting and flashing change the board for the next input: the
        // replies to them are covered by the tests, their parsing here up to the run.
        if (!p.empty() &&
            (p[0] == 'c' || p[0] == 's' || p[0] == 'C' || p[0] == 'S' || p[0] == 'k' ||
             p[0] == 'R' || p[0] == 'D' || p.rfind("vCont;", 0) == 0 || p.rfind("vRun", 0) == 0 ||
             p.rfind("vKill", 0) == 0 || p.rfind("vFlash", 0) == 0 || p.rfind("qRcmd", 0) == 0 ||
             p[0] == 'M' || p[0] == 'X' || p[0] == 'G' || p[0] == 'P' || p[0] == 'Z')) {
            check_round_trip(p);
            continue;
        }
        const auto reply = protocol.handle(p, [] { return true; });
        sink = sink + reply.body.size();
        check_round_trip(reply.body);
    }
    return 0;
}

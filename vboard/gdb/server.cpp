/*
 * Serves one GDB client at a time over loopback TCP and carries out its packets on a Target.
 * serve() is the main loop: it takes a client from the waiting list, pulls packets from its
 * reader, passes each to Protocol::handle() and queues the reply, and calls pump() for the socket
 * work when there is nothing to handle. During a run the target calls interrupted(), which pumps
 * from inside the run so that a Ctrl-C or a hang-up can end it. running_, interrupt_ and
 * held_while_running_ are set afresh before each run, and held_ carries the packet that ended a
 * background run back to serve().
 */
#include "vboard/gdb/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/board.hpp"
#include "vboard/core/machine.hpp"

namespace emu::gdb {

namespace {

// The regnum values are the register numbers that p and P carry and the order of the values in g
// and G, so they have to agree with the numbering of the Target. run() relies on 15 being the pc.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\" regnum=\"1\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\" regnum=\"2\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\" regnum=\"3\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\" regnum=\"4\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\" regnum=\"5\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\" regnum=\"6\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\" regnum=\"7\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\" regnum=\"8\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\" regnum=\"9\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\" regnum=\"10\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\" regnum=\"11\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\" regnum=\"12\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

// PacketSize is in hex: 4000 is the 16384 of kMaxPacket, so the two have to change together.
// ReverseStep and ReverseContinue are the packets bs and bc in handle(); swbreak and hwbreak are
// the stop reasons that stop_reply() names.
const char kSupported[] =
    "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
    "swbreak+;hwbreak+;vContSupported+;ReverseStep+;ReverseContinue+";

// Masked to two digits, so that 'E', the digits and the terminator fill buf exactly.
std::string error(int n) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "E%02x", n & 0xFF);
    return buf;
}
// E01 malformed, E02 memory not there, E03 refused, E04 the board is off.
const std::string kMalformed = error(1);

// rfind from position 0 can match only at the start, so a miss does not search the rest of the
// string.
bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "ADDR,LEN" with both in hex.
bool addr_len(std::string_view s, std::uint32_t& addr, std::uint32_t& len) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    auto a = hex_u32(s.substr(0, comma));
    auto l = hex_u32(s.substr(comma + 1));
    if (!a || !l) return false;
    // Written only once both numbers have parsed, so a failed call leaves the caller's values as
    // they were.
    addr = *a;
    len = *l;
    return true;
}

// One part of a qXfer document: 'm' in front says that more follows, 'l' that this is the last. Of
// 5000 bytes, "0,1000" gives "m" and 4096 bytes, then "1000,1000" gives "l" and the other 904.
std::string chunk(const std::string& doc, std::string_view args) {
    std::uint32_t off = 0, len = 0;
    if (!addr_len(args, off, len)) return kMalformed;
    // Reading at the end is how a transfer may finish, so it is no error; the test also keeps
    // substr from throwing for an offset beyond the end.
    if (off >= doc.size()) return "l";
    const std::string part = doc.substr(off, len);
    return (off + part.size() < doc.size() ? "m" : "l") + part;
}

}  // namespace

// Flash and SRAM are listed in any state; the bus ranges come from the live session and so appear
// only while the board is powered.
std::string Protocol::memory_map() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    char buf[200];
    // The blocksize is the erase unit: GDB rounds its vFlashErase ranges to whole blocks of it.
    std::snprintf(buf, sizeof buf,
                  "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                  "<property name=\"blocksize\">0x%x</property></memory>\n",
                  kFlashBase, kFlashSize, kFlashSector);
    xml += buf;
    std::snprintf(buf, sizeof buf, "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n",
                  kSramBase, kSramSize);
    xml += buf;
    // The register ranges: GDB reads them only when asked, never into its cache.
    Target& t = target_;
    if (t.powered()) {
        for (const sim::Bus::Range& r : t.session().board().bus.ranges()) {
            std::snprintf(buf, sizeof buf,
                          "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n", r.base,
                          r.size);
            xml += buf;
        }
    }
    return xml + "</memory-map>\n";
}

// handle() has already split off the offset and length, so annex is "OBJECT:read:ANNEX"; the
// memory map has an empty ANNEX, hence the closing colon. An unknown feature document gets E00, an
// unknown object the empty reply that means unsupported.
std::string Protocol::xfer(const std::string& annex, const std::string& args) {
    if (annex == "features:read:target.xml") return chunk(kTargetXml, args);
    if (annex == "memory-map:read:") return chunk(memory_map(), args);
    if (starts(annex, "features:read:")) return error(0);
    return "";
}

// W tells GDB that the program has ended, T that it has stopped, followed by a signal number in
// hex: 02 for an interrupt, 05 for a trap. The thread is 1 throughout, the number that qC and
// qfThreadInfo give.
std::string Protocol::stop_reply(const Stop& s) const {
    char buf[96];
    switch (s.kind) {
        case Stop::Kind::Off:
            return "W00";
        case Stop::Kind::Exit:
            std::snprintf(buf, sizeof buf, "W%02x", s.status & 0xFF);
            return buf;
        case Stop::Kind::Interrupt:
            return "T02thread:1;";
        case Stop::Kind::Fault:
            return "T0bthread:1;";  // SIGSEGV
        case Stop::Kind::Breakpoint:
            return s.hardware ? "T05hwbreak:;thread:1;" : "T05swbreak:;thread:1;";
        case Stop::Kind::Watch:
            // GDB finds its watchpoint by the address: a write watch hit at 0x20000010 gives
            // "T05watch:20000010;thread:1;".
            std::snprintf(buf, sizeof buf, "T05%s:%x;thread:1;",
                          s.watch == 'w'   ? "watch"
                          : s.watch == 'r' ? "rwatch"
                                           : "awatch",
                          s.data_addr);
            return buf;
        default:
            // replaylog:begin tells GDB that a reverse run came to the start of the recorded
            // history, not to a breakpoint.
            return s.history_begin ? "T05replaylog:begin;thread:1;" : "T05thread:1;";
    }
}

// Shared by c, s, C, S and vCont. An address, if given, goes into the pc first; a malformed one is
// refused before the target is touched. The reply is the stop itself, so handle() returns to
// serve() only when resume() has one.
Protocol::Reply Protocol::run(bool step, const std::string& addr,
                              const std::function<bool()>& interrupted) {
    Reply r;
    if (!addr.empty()) {
        auto a = hex_u32(addr);
        if (!a) {
            r.body = kMalformed;
            return r;
        }
        target_.write_register(15, *a);
    }
    const Stop s = target_.resume(step, interrupted);
    if (!s.message.empty()) r.console.push_back("vboard: " + s.message + "\n");
    r.body = stop_reply(s);
    return r;
}

// Turns one packet body into one Reply. The switch takes commands by their first letter; names
// starting with q, Q or v go on to the comparisons below it, and what matches nothing gets the
// empty reply, which means unsupported. The flags in Reply leave the connection's side to serve():
// silent sends no reply, ack_off ends the acknowledgements, detach closes the connection.
Protocol::Reply Protocol::handle(const std::string& p, const std::function<bool()>& interrupted) {
    Reply r;
    // Returns a copy of r, so flags and console text have to be set before the call.
    auto reply = [&](std::string body) {
        r.body = std::move(body);
        return r;
    };
    if (p.empty()) return reply("");
    const bool on = target_.powered();
    const std::string off = error(4);
    switch (p[0]) {
        case '?':
            return reply(stop_reply(target_.last_stop()));
        case '!':  // extended mode
        case 'H':  // one thread
            return reply("OK");
        case 'T':
            return reply(on ? "OK" : error(4));
        case 'D':
            r.detach = true;
            return reply("OK");
        // GDB waits for no reply to k or R; silent keeps serve() from sending even an empty
        // packet, which GDB would take for the answer to its next one.
        case 'k':
            target_.kill();
            r.silent = true;
            return r;
        case 'R':
            target_.reset();
            r.silent = true;
            return r;
        case 'g': {
            if (p.size() != 1) return reply(kMalformed);
            if (!on) return reply(off);
            std::string out;
            // Dereferenced without a test: this relies on read_register() giving a value for each
            // number below kRegisters while the board is on.
            for (int n = 0; n < kRegisters; ++n) out += hex_le32(*target_.read_register(n));
            return reply(out);
        }
        case 'G': {
            if (!on) return reply(off);
            if (p.size() != 1 + 8 * std::size_t(kRegisters)) return reply(kMalformed);
            // Parsed in full before the first write, so a malformed packet changes no register.
            std::uint32_t v[kRegisters];
            for (int n = 0; n < kRegisters; ++n) {
                auto x = parse_le32(std::string_view(p).substr(1 + 8 * std::size_t(n), 8));
                if (!x) return reply(kMalformed);
                v[n] = *x;
            }
            bool ok = true;
            // The call stands to the left of &&, so one refused register does not keep the later
            // ones from being written.
            for (int n = 0; n < kRegisters; ++n) ok = target_.write_register(n, v[n]) && ok;
            return reply(ok ? "OK" : error(3));
        }
        case 'p': {
            auto n = hex_u32(std::string_view(p).substr(1));
            if (!n) return reply(kMalformed);
            if (!on) return reply(off);
            // A number for which the target returns nothing is answered with E01, like a malformed
            // one.
            auto v = target_.read_register(int(*n));
            return reply(v ? hex_le32(*v) : kMalformed);
        }
        case 'P': {
            const auto eq = p.find('=');
            if (eq == std::string::npos) return reply(kMalformed);
            // The number is plain hex, the value eight digits in target byte order: "Pf=23010008"
            // writes 0x08000123 to register 15.
            auto n = hex_u32(std::string_view(p).substr(1, eq - 1));
            auto v = parse_le32(std::string_view(p).substr(eq + 1));
            if (!n || !v || *n >= unsigned(kRegisters)) return reply(kMalformed);
            if (!on) return reply(off);
            return reply(target_.write_register(int(*n), *v) ? "OK" : error(3));
        }
        case 'm': {
            std::uint32_t addr = 0, len = 0;
            if (!addr_len(std::string_view(p).substr(1), addr, len)) return reply(kMalformed);
            if (!on) return reply(off);
            // Each byte takes two digits, so 8192 bytes fill a body of 16384. A reply to m may be
            // shorter than asked for, and GDB then asks for the rest.
            if (len > kMaxPacket / 2) len = kMaxPacket / 2;
            if (len == 0) return reply("");
            auto bytes = target_.read_memory(addr, len);
            return reply(bytes ? to_hex(*bytes) : error(2));
        }
        case 'M':
        case 'X': {
            const auto colon = p.find(':');
            std::uint32_t addr = 0, len = 0;
            if (colon == std::string::npos ||
                !addr_len(std::string_view(p).substr(1, colon - 1), addr, len)) {
                return reply(kMalformed);
            }
            std::optional<std::string> data = p[0] == 'M'
                                                  ? from_hex(std::string_view(p).substr(colon + 1))
                                                  : unescape(std::string_view(p).substr(colon + 1));
            // LEN counts decoded bytes, so it is compared after the hex or the escapes are undone.
            if (!data || data->size() != len) return reply(kMalformed);
            if (len == 0) return reply("OK");  // GDB's probe for X
            // Tested after the probe, so that GDB learns that X is supported even while the board
            // is off.
            if (!on) return reply(off);
            return reply(target_.write_memory(addr, *data).empty() ? "OK" : error(3));
        }
        case 'Z':
        case 'z': {
            // Z TYPE,ADDR,KIND
            if (p.size() < 4 || p[2] != ',' || p[1] < '0' || p[1] > '4') {
                // Types 5 to 9 are well formed but not offered: "Z5,0,2" gets the empty reply,
                // "Zx,0,2" gets E01.
                return reply(p.size() >= 2 && p[1] > '4' && p[1] <= '9' ? "" : kMalformed);
            }
            std::string_view rest = std::string_view(p).substr(3);
            // The protocol allows conditions and commands after a ';'. They are cut off, since
            // addr_len() would reject them as part of KIND.
            if (auto semi = rest.find(';'); semi != std::string_view::npos)
                rest = rest.substr(0, semi);
            std::uint32_t addr = 0, kind = 0;
            if (!addr_len(rest, addr, kind)) return reply(kMalformed);
            // The protocol numbers the types 0 to 4 in this order, so the digit is the index; the
            // test above keeps it in range.
            static const Point points[] = {Point::Software, Point::Hardware, Point::Write,
                                           Point::Read, Point::Access};
            const Point pt = points[p[1] - '0'];
            if (pt == Point::Software || pt == Point::Hardware) {
                // For a breakpoint KIND is the instruction form: 2 for 16-bit Thumb, 3 for 32-bit
                // Thumb, 4 for ARM. For a watchpoint it is a length in bytes and is passed on as
                // it is.
                if (kind != 2 && kind != 3 && kind != 4) return reply("");
            }
            const bool ok =
                p[0] == 'Z' ? target_.insert(pt, addr, kind) : target_.remove(pt, addr, kind);
            return reply(ok ? "OK" : error(3));
        }
        case 'c':
        case 's':
            // The rest of the packet is the address to resume at; when empty, the pc stays as it
            // is.
            return run(p[0] == 's', p.substr(1), interrupted);
        case 'b':
            if (p == "bs" || p == "bc") {
                const Stop s = target_.reverse(p == "bs", interrupted);
                if (!s.message.empty()) r.console.push_back("vboard: " + s.message + "\n");
                return reply(stop_reply(s));
            }
            break;
        case 'C':
        case 'S': {
            // The signal is the host's idea; the board has none to deliver.
            const auto semi = p.find(';');
            // The address follows the signal: "C05;8000100" resumes at 0x08000100, "C05" where the
            // board stopped.
            return run(p[0] == 'S', semi == std::string::npos ? "" : p.substr(semi + 1),
                       interrupted);
        }
        default:
            break;
    }
    if (p == "vCont?") return reply("vCont;c;C;s;S");
    if (starts(p, "vCont;")) {
        // One thread: the first action is the one for it.
        const char a = p.size() > 6 ? p[6] : '\0';
        // A signal number after C or S is ignored here too: "vCont;C05:1" runs like "vCont;c".
        if (a == 'c' || a == 'C') return run(false, "", interrupted);
        if (a == 's' || a == 'S') return run(true, "", interrupted);
        if (a == 't') return reply("OK");
        return reply(kMalformed);
    }
    if (starts(p, "qSupported")) return reply(kSupported);
    if (p == "QStartNoAckMode") {
        // Takes effect in serve() after the OK has been queued, so this packet itself is still
        // acknowledged.
        r.ack_off = true;
        return reply("OK");
    }
    if (p == "vMustReplyEmpty") return reply("");
    // The list is the one thread, or empty while the board is off; the l that answers qsThreadInfo
    // ends it.
    if (p == "qfThreadInfo") return reply(on ? "m1" : "l");
    if (p == "qsThreadInfo") return reply("l");
    // 1 says that the program was there before GDB came, so GDB detaches from it on quitting
    // instead of killing it.
    if (p == "qAttached" || starts(p, "qAttached:")) return reply("1");
    if (p == "qC") return reply("QC1");
    // OK means that no symbol is wanted, which ends GDB's offer to look some up.
    if (starts(p, "qSymbol")) return reply("OK");
    if (starts(p, "qXfer:")) {
        // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
        const auto last = p.rfind(':');
        // The last colon parts the range from the rest: "qXfer:memory-map:read::0,400" gives
        // "memory-map:read:" and "0,400".
        return reply(xfer(p.substr(6, last - 6), p.substr(last + 1)));
    }
    if (starts(p, "qRcmd,")) {
        auto cmd = from_hex(std::string_view(p).substr(6));
        if (!cmd) return reply(kMalformed);
        const std::string out = target_.monitor(*cmd, interrupted);
        // Cut so that each piece fits a packet: 1024 bytes become 2048 hex digits after the 'O'
        // that serve() puts in front.
        for (std::size_t i = 0; i < out.size(); i += 1024) r.console.push_back(out.substr(i, 1024));
        return reply("OK");
    }
    if (starts(p, "vFlashErase:")) {
        std::uint32_t addr = 0, len = 0;
        if (!addr_len(std::string_view(p).substr(12), addr, len)) return reply(kMalformed);
        // The flash calls and write_memory() return an error text, so an empty string is success;
        // the text itself does not reach GDB, only E03.
        return reply(target_.flash_erase(addr, len).empty() ? "OK" : error(3));
    }
    if (starts(p, "vFlashWrite:")) {
        // The address ends at the first colon after the 12-character prefix; the binary data
        // behind it may hold further colons.
        const auto colon = p.find(':', 12);
        auto addr = colon == std::string::npos
                        ? std::nullopt
                        : hex_u32(std::string_view(p).substr(12, colon - 12));
        auto data = colon == std::string::npos ? std::nullopt
                                               : unescape(std::string_view(p).substr(colon + 1));
        if (!addr || !data) return reply(kMalformed);
        return reply(target_.flash_write(*addr, *data).empty() ? "OK" : error(3));
    }
    if (p == "vFlashDone") return reply(target_.flash_done().empty() ? "OK" : error(3));
    // Unlike k, vKill is a packet that GDB wants answered.
    if (starts(p, "vKill")) {
        target_.kill();
        return reply("OK");
    }
    // Whatever program name and arguments follow are ignored: the board is reset, and the reply is
    // the stop it is then in.
    if (starts(p, "vRun")) {
        target_.reset();
        return reply(stop_reply(target_.last_stop()));
    }
    return reply("");
}

namespace {

// How long the served client may leave a reply untaken before it is dropped: GDB reads
// each reply before it sends the next packet, so only a stuck client is this slow.
constexpr auto kStall = std::chrono::seconds(5);
// Past this much untaken output no further packet of the client is read: a client that
// sends and never reads is held to it, not the server's memory.
constexpr std::size_t kOutLimit = 256 * 1024;
// A connection that comes while one is served is refused when it sends its first packet,
// or after this long silent.
constexpr auto kWaitSilent = std::chrono::seconds(2);
// How long a refusal or the last reply before a detach is given to leave.
constexpr auto kLinger = std::chrono::seconds(1);
// Connections beyond this many waiting are refused as they come.
constexpr std::size_t kMaxWaiting = 32;
// What the client may send while the board runs beyond its Ctrl-C; GDB sends nothing else.
constexpr std::size_t kMaxWhileRunning = 4 * kMaxPacket;

const char kRefusal[] = "vboard: another GDB is already connected; one client at a time";

}  // namespace

Server::Server(Target& target, int port) : target_(target), protocol_(target) {
    if (port < 0 || port > 65535) throw std::runtime_error("GDB port must be 0 to 65535");
    // Non-blocking, because accept_all() calls accept4 until it fails and would otherwise hang
    // once the queue is empty.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a restarted server bind its port while old connections are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only, so that the board is not offered to other machines.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A backlog that lets connections queue while the board runs between two looks.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
        // Read before close(), which may change errno. The socket is closed by hand because the
        // destructor does not run when a constructor throws.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // For port 0 the system picks a free one, so the real number is read back.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // If this fails, wake_fd_ is negative and wake() does nothing; pump() then returns only for a
    // socket or at its timeout.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Makes the poll in pump() return at once instead of at its timeout. The count carries no meaning;
// pump() reads it back to zero.
void Server::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full: it is readable already.
    if (::write(wake_fd_, &one, sizeof one) < 0) return;
}

Server::~Server() {
    if (client_.fd >= 0) ::close(client_.fd);
    for (const Peer& w : waiting_) ::close(w.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Server::queue(Peer& p, std::string_view bytes) {
    if (p.fd < 0) return;
    // Output that is already waiting keeps its older time, so further replies do not put off the
    // stall limit for a client that takes none.
    if (p.out.empty()) p.since = Clock::now();
    p.out.append(bytes);
    flush(p);
}

// True means that the connection still works, even with bytes left over for the next POLLOUT;
// false means that it has failed and the caller has to close it.
bool Server::flush(Peer& p) {
    while (!p.out.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error here; otherwise SIGPIPE would by default end
        // the whole process.
        const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        p.out.erase(0, std::size_t(n));
        // Each bit of progress restarts the clock, so a slow reader is kept and only a stuck one
        // runs into kStall.
        p.since = Clock::now();
    }
    return true;
}

// Forgets all that belongs to the served client, its unread input, untaken output and held packet,
// and halts the target. It does nothing if the client has gone already, so a second call is
// harmless; a null why leaves out the notice.
void Server::drop_client(const char* why) {
    if (client_.fd < 0) return;
    ::close(client_.fd);
    client_ = Peer{};
    held_.reset();
    target_.halt();
    if (why) std::fprintf(stderr, "vboard: %s; the board waits, halted, for the next\n", why);
}

// Told so in GDB's own words (an error reply to its first packet), then closed once the
// words are out.
void Server::refuse(Peer& w) {
    if (w.refused) return;
    std::fprintf(stderr, "vboard: refused a second GDB client: one at a time\n");
    w.refused = true;
    w.got.clear();
    // The '+' acknowledges the client's first packet, since a new connection begins with
    // acknowledgements on.
    queue(w, "+" + frame(std::string("E.") + kRefusal));
    // From here since counts towards kLinger, after which tend_waiting() closes the connection
    // even if the text has not left.
    w.since = Clock::now();
}

void Server::accept_all() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Replies are small and GDB waits for each one; without TCP_NODELAY the kernel could hold
        // them back to gather more.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Peer w;
        w.fd = fd;
        w.since = Clock::now();
        if (waiting_.size() >= kMaxWaiting) {
            refuse(w);  // at once: what the socket takes now is all it gets
            ::close(fd);
            continue;
        }
        waiting_.push_back(std::move(w));
    }
}

// A connection that ends here is only marked with fd -1. pump() erases it after its loop, so that
// the list stays in step with the poll results.
void Server::tend_waiting(Peer& w, short revents) {
    if (revents & POLLOUT && !flush(w)) {
        ::close(w.fd);
        w.fd = -1;
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(w.fd);
            w.fd = -1;
            return;
        }
        if (n > 0 && !w.refused) {
            // Kept whole: it is read again from the start if this one comes to be served.
            const std::string_view bytes(buf, std::size_t(n));
            w.got.append(bytes);
            // An Ack does not count as speaking, since GDB may send a bare '+' on connecting,
            // ahead of its first packet.
            w.reader.feed(bytes);
            while (auto in = w.reader.next()) w.spoke = w.spoke || in->kind != Input::Kind::Ack;
            // Sending this much without completing an item counts as speaking too, so that got
            // does not grow on while another client is served.
            w.spoke = w.spoke || w.got.size() > kMaxWhileRunning;
        }
    }
    // Only while someone is served: with the place free, a connection that has spoken stays in
    // line for take_next().
    if (client_.fd >= 0 && (w.spoke || Clock::now() - w.since > kWaitSilent)) refuse(w);
    if (w.refused && (w.out.empty() || Clock::now() - w.since > kLinger)) {
        ::close(w.fd);
        w.fd = -1;
    }
}

void Server::read_client() {
    char buf[4096];
    const ssize_t n = ::recv(client_.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // 0 is an orderly close by GDB, a negative value a failed connection; either way the client is
    // gone.
    if (n <= 0) {
        drop_client("GDB disconnected");
        return;
    }
    const std::string_view bytes(buf, std::size_t(n));
    // With no run to stop, a 0x03 goes through the reader like the rest and reaches serve() as an
    // Interrupt, in its place among the packets.
    if (!running_) {
        client_.reader.feed(bytes);
        return;
    }
    // While the board runs: Ctrl-C stops it; anything else GDB sends is kept for afterwards.
    if (bytes.find('\x03') != std::string_view::npos) interrupt_ = true;
    // interrupt_ already stands for the Ctrl-C. Left in, the byte would come up again as an
    // Interrupt item after the stop.
    std::string rest;
    for (const char c : bytes)
        if (c != '\x03') rest.push_back(c);
    // The limit is 4 * 16384 = 65536 bytes a run; a read that would pass it is dropped whole.
    if (held_while_running_ + rest.size() > kMaxWhileRunning) return;
    held_while_running_ += rest.size();
    client_.reader.feed(rest);
}

// The served client first, so that its hang-up frees the place before a connection that
// came in the same poll is looked at; then the waiting ones; then new ones.
void Server::pump(int timeout_ms) {
    // The order is the listening socket, the client if there is one, the waiting connections, then
    // wake_fd_. k walks the results in the same order, so waiting_ may not gain or lose entries
    // until they have been read.
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    if (client_.fd >= 0) {
        short ev = client_.out.empty() ? 0 : POLLOUT;
        // During a run input is read whatever the backlog, or a Ctrl-C would not be seen until GDB
        // had taken its output. Without POLLIN, poll still reports a hang-up.
        if (running_ || client_.out.size() < kOutLimit) ev |= POLLIN;
        fds.push_back({client_.fd, ev, 0});
    }
    for (const Peer& w : waiting_)
        fds.push_back({w.fd, short(w.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    if (wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
    // A waiting connection's deadline, a refusal's linger and a stall are looked at
    // at least this often.
    if (!waiting_.empty() || !client_.out.empty()) timeout_ms = std::min(timeout_ms, 100);
    // After a signal all revents are still 0, so the code below handles no socket event but still
    // looks at the deadlines.
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;

    std::size_t k = 1;
    if (client_.fd >= 0) {
        const short rev = fds[k++].revents;
        if (rev & POLLOUT && !flush(client_)) drop_client("GDB disconnected");
        // fd is tested again at each step, since the one before may have dropped the client.
        if (client_.fd >= 0 && rev & (POLLIN | POLLHUP | POLLERR)) read_client();
        if (client_.fd >= 0 && !client_.out.empty() && Clock::now() - client_.since > kStall) {
            drop_client("GDB stopped reading its replies for 5 s; dropped it");
        }
    }
    for (Peer& w : waiting_) tend_waiting(w, fds[k++].revents);
    if (wake_fd_ >= 0 && fds[k].revents & POLLIN) {
        // Reading sets the counter to zero; otherwise each later poll would return at once.
        std::uint64_t n = 0;
        if (::read(wake_fd_, &n, sizeof n) < 0) n = 0;  // drained by another look
    }
    // Done before accept_all(), so that places freed in this round count for the connections it
    // takes in.
    std::erase_if(waiting_, [](const Peer& w) { return w.fd < 0; });
    if (fds[0].revents & POLLIN) accept_all();
}

bool Server::take_next() {
    // The longest-waiting connection that has not been refused. Its bytes are fed again from got,
    // because tend_waiting() has already used up the items of its own reader.
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [](const Peer& w) { return !w.refused; });
    if (it == waiting_.end()) return false;
    client_ = Peer{};
    client_.fd = it->fd;
    client_.reader.feed(it->got);
    waiting_.erase(it);
    // A new GDB expects acknowledgements until it turns them off, and its '-' must not bring back
    // a reply meant for the client before.
    acks_ = true;
    last_sent_.clear();
    std::fprintf(stderr, "vboard: GDB connected\n");
    if (hooks_.connected) hooks_.connected();
    return true;
}

// Polled by the target during a run; true ends the run. hooks_.running() steers it: a negative
// value stops the run, 0 lets it go on with a look at the sockets at most every 20 ms, and a
// positive one holds it here, pumping up to 20 ms at a time, until the hook gives 0 or less or the
// run is interrupted.
bool Server::interrupted() {
    for (;;) {
        // Ahead of the 20 ms limit, so that a stop already asked for is not delayed by it.
        if (interrupt_ || client_.fd < 0) return true;
        const int hold = hooks_.running ? hooks_.running() : 0;
        // Stored as well as returned, so that later calls say the same and run_on() halts the
        // target.
        if (hold < 0) return interrupt_ = true;
        const auto now = Clock::now();
        if (hold == 0 && now - last_look_ < std::chrono::milliseconds(20)) return false;
        last_look_ = now;
        if (quitting()) return interrupt_ = true;
        pump(std::min(hold, 20));
        if (hold == 0) return interrupt_ || client_.fd < 0;
    }
}

// A packet that reads (memory, a query, a monitor command) is answered with the board
// running behind GDB's prompt, as a probe reads memory while the core runs; one that needs
// the core (registers, a run, a step, a point, a write, a detach) halts it first.
namespace {

// What is not named here halts the board, so a newly added command does too until it is listed.
bool needs_halt(const std::string& body) {
    if (body.empty()) return false;
    const char c = body[0];
    if (c == 'm' || c == 'q' || c == 'Q' || c == '?' || c == 'H' || c == 'T') return false;
    return body != "vCont?" && body != "vMustReplyEmpty";
}

}  // namespace

// Lets the board run behind GDB's prompt until a packet is there to handle. The callback first
// calls interrupted(), whose pump() feeds the reader, then moves the next item into held_; having
// one ends the run, and serve() takes it from there.
void Server::run_on() {
    interrupt_ = false;
    running_ = true;
    held_while_running_ = 0;
    target_.run_on([this] {
        if (interrupted()) return true;
        while (!held_ && client_.out.size() < kOutLimit) {
            held_ = client_.reader.next();
            if (!held_) break;
            if (held_->kind == Input::Kind::Ack) held_.reset();  // of the reply before
        }
        return held_.has_value();
    });
    // A run ended by a packet leaves the target unhalted: serve() decides by needs_halt() whether
    // that packet requires it.
    running_ = false;
    // Ctrl-C, vboard quitting, or the client gone: the next finds the board halted.
    if (interrupt_ || client_.fd < 0) target_.halt();
}

// Returns Quit when quit asks for it, and Detached after a D packet or when the client has gone
// and the last stop was an exit.
Server::End Server::serve(const std::function<bool()>& quit) {
    quit_ = quit;
    auto send = [&](const std::string& body) {
        // Kept framed, so that a '-' from GDB can be answered with the very same bytes.
        last_sent_ = frame(body);
        queue(client_, last_sent_);
    };
    auto ack = [&](std::string_view a) {
        if (acks_) queue(client_, a);
    };
    const std::function<bool()> ask = [this] { return interrupted(); };

    while (!quitting()) {
        // The image's exit ended the run: once its GDB has gone, so does the session.
        if (client_.fd < 0 && target_.last_stop().kind == Stop::Kind::Exit) return End::Detached;
        // The hook may shorten the wait but not stretch it past 200 ms, so quitting() is asked
        // several times a second while idle.
        const int wait = hooks_.between ? std::clamp(hooks_.between(), 0, 200) : 200;
        if (quitting()) break;
        if (client_.fd < 0 && !take_next()) {
            pump(wait);
            continue;
        }
        // Held to what it takes: no packet is read while its replies pile up.
        std::optional<Input> in;
        // held_ goes first: it left the reader earlier, so it is older than what the reader still
        // has.
        if (client_.out.size() < kOutLimit)
            in = held_ ? std::exchange(held_, std::nullopt) : client_.reader.next();
        if (!in) {
            if (target_.running()) run_on();
            else pump(wait);
            continue;
        }
        switch (in->kind) {
            case Input::Kind::Ack:
                break;
            case Input::Kind::Nak:
                if (acks_ && !last_sent_.empty()) queue(client_, last_sent_);
                break;
            case Input::Kind::BadChecksum:
                ack("-");
                break;
            case Input::Kind::Interrupt:
                // Halted already: the stop GDB asks for is the one it has. Running behind
                // its prompt, the board halts, and GDB, waiting for no stop, is sent none.
                target_.halt();
                break;
            case Input::Kind::Oversized:
                ack("+");
                send(error(1));
                break;
            case Input::Kind::Packet: {
                ack("+");
                if (target_.running() && needs_halt(in->body)) target_.halt();
                // An interrupt left from an earlier run would end this one at once. With running_
                // set, read_client() takes a 0x03 as a stop and keeps other bytes for later.
                interrupt_ = false;
                running_ = true;
                held_while_running_ = 0;
                Protocol::Reply r = protocol_.handle(in->body, ask);
                running_ = false;
                if (client_.fd < 0) break;  // left while the board ran: it stays halted
                // Console text has to go ahead of the reply, which GDB takes as the end of the
                // command.
                for (const std::string& text : r.console) send("O" + to_hex(text));
                if (!r.silent) send(r.body);
                if (r.ack_off) acks_ = false;
                if (r.detach) {
                    // Its OK given a moment to leave; the board runs on regardless.
                    const auto end = Clock::now() + kLinger;
                    while (client_.fd >= 0 && !client_.out.empty() && Clock::now() < end &&
                           !quitting()) {
                        // In short steps, so that the deadline and quitting() are looked at
                        // between them.
                        pump(50);
                    }
                    drop_client(nullptr);
                    return End::Detached;
                }
                break;
            }
        }
    }
    drop_client(nullptr);
    return End::Quit;
}

}  // namespace emu::gdb

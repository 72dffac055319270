#include "vboard/gdb/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/board.hpp"
#include "vboard/core/machine.hpp"

namespace emu::gdb {

namespace {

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

const char kSupported[] =
    "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
    "swbreak+;hwbreak+;vContSupported+;ReverseStep+;ReverseContinue+";

std::string error(int n) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "E%02x", n & 0xFF);
    return buf;
}
// E01 malformed, E02 memory not there, E03 refused, E04 the board is off.
const std::string kMalformed = error(1);

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "ADDR,LEN" with both in hex.
bool addr_len(std::string_view s, std::uint32_t& addr, std::uint32_t& len) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    auto a = hex_u32(s.substr(0, comma));
    auto l = hex_u32(s.substr(comma + 1));
    if (!a || !l) return false;
    addr = *a;
    len = *l;
    return true;
}

std::string chunk(const std::string& doc, std::string_view args) {
    std::uint32_t off = 0, len = 0;
    if (!addr_len(args, off, len)) return kMalformed;
    if (off >= doc.size()) return "l";
    const std::string part = doc.substr(off, len);
    return (off + part.size() < doc.size() ? "m" : "l") + part;
}

}  // namespace

std::string Protocol::memory_map() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    char buf[200];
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

std::string Protocol::xfer(const std::string& annex, const std::string& args) {
    if (annex == "features:read:target.xml") return chunk(kTargetXml, args);
    if (annex == "memory-map:read:") return chunk(memory_map(), args);
    if (starts(annex, "features:read:")) return error(0);
    return "";
}

std::string Protocol::stop_reply(const Stop& s) const {
    char buf[96];
    switch (s.kind) {
        case Stop::Kind::Off:
            return "W00";
        case Stop::Kind::Interrupt:
            return "T02thread:1;";
        case Stop::Kind::Fault:
            return "T0bthread:1;";  // SIGSEGV
        case Stop::Kind::Breakpoint:
            return s.hardware ? "T05hwbreak:;thread:1;" : "T05swbreak:;thread:1;";
        case Stop::Kind::Watch:
            std::snprintf(buf, sizeof buf, "T05%s:%x;thread:1;",
                          s.watch == 'w'   ? "watch"
                          : s.watch == 'r' ? "rwatch"
                                           : "awatch",
                          s.data_addr);
            return buf;
        default:
            return s.history_begin ? "T05replaylog:begin;thread:1;" : "T05thread:1;";
    }
}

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

Protocol::Reply Protocol::handle(const std::string& p, const std::function<bool()>& interrupted) {
    Reply r;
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
            for (int n = 0; n < kRegisters; ++n) out += hex_le32(*target_.read_register(n));
            return reply(out);
        }
        case 'G': {
            if (!on) return reply(off);
            if (p.size() != 1 + 8 * std::size_t(kRegisters)) return reply(kMalformed);
            std::uint32_t v[kRegisters];
            for (int n = 0; n < kRegisters; ++n) {
                auto x = parse_le32(std::string_view(p).substr(1 + 8 * std::size_t(n), 8));
                if (!x) return reply(kMalformed);
                v[n] = *x;
            }
            bool ok = true;
            for (int n = 0; n < kRegisters; ++n) ok = target_.write_register(n, v[n]) && ok;
            return reply(ok ? "OK" : error(3));
        }
        case 'p': {
            auto n = hex_u32(std::string_view(p).substr(1));
            if (!n) return reply(kMalformed);
            if (!on) return reply(off);
            auto v = target_.read_register(int(*n));
            return reply(v ? hex_le32(*v) : kMalformed);
        }
        case 'P': {
            const auto eq = p.find('=');
            if (eq == std::string::npos) return reply(kMalformed);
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
            if (!data || data->size() != len) return reply(kMalformed);
            if (len == 0) return reply("OK");  // GDB's probe for X
            if (!on) return reply(off);
            return reply(target_.write_memory(addr, *data).empty() ? "OK" : error(3));
        }
        case 'Z':
        case 'z': {
            // Z TYPE,ADDR,KIND
            if (p.size() < 4 || p[2] != ',' || p[1] < '0' || p[1] > '4') {
                return reply(p.size() >= 2 && p[1] > '4' && p[1] <= '9' ? "" : kMalformed);
            }
            std::string_view rest = std::string_view(p).substr(3);
            if (auto semi = rest.find(';'); semi != std::string_view::npos)
                rest = rest.substr(0, semi);
            std::uint32_t addr = 0, kind = 0;
            if (!addr_len(rest, addr, kind)) return reply(kMalformed);
            static const Point points[] = {Point::Software, Point::Hardware, Point::Write,
                                           Point::Read, Point::Access};
            const Point pt = points[p[1] - '0'];
            if (pt == Point::Software || pt == Point::Hardware) {
                if (kind != 2 && kind != 3 && kind != 4) return reply("");
            }
            const bool ok =
                p[0] == 'Z' ? target_.insert(pt, addr, kind) : target_.remove(pt, addr, kind);
            return reply(ok ? "OK" : error(3));
        }
        case 'c':
        case 's':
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
        if (a == 'c' || a == 'C') return run(false, "", interrupted);
        if (a == 's' || a == 'S') return run(true, "", interrupted);
        if (a == 't') return reply("OK");
        return reply(kMalformed);
    }
    if (starts(p, "qSupported")) return reply(kSupported);
    if (p == "QStartNoAckMode") {
        r.ack_off = true;
        return reply("OK");
    }
    if (p == "vMustReplyEmpty") return reply("");
    if (p == "qfThreadInfo") return reply(on ? "m1" : "l");
    if (p == "qsThreadInfo") return reply("l");
    if (p == "qAttached" || starts(p, "qAttached:")) return reply("1");
    if (p == "qC") return reply("QC1");
    if (starts(p, "qSymbol")) return reply("OK");
    if (starts(p, "qXfer:")) {
        // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
        const auto last = p.rfind(':');
        return reply(xfer(p.substr(6, last - 6), p.substr(last + 1)));
    }
    if (starts(p, "qRcmd,")) {
        auto cmd = from_hex(std::string_view(p).substr(6));
        if (!cmd) return reply(kMalformed);
        const std::string out = target_.monitor(*cmd, interrupted);
        for (std::size_t i = 0; i < out.size(); i += 1024) r.console.push_back(out.substr(i, 1024));
        return reply("OK");
    }
    if (starts(p, "vFlashErase:")) {
        std::uint32_t addr = 0, len = 0;
        if (!addr_len(std::string_view(p).substr(12), addr, len)) return reply(kMalformed);
        return reply(target_.flash_erase(addr, len).empty() ? "OK" : error(3));
    }
    if (starts(p, "vFlashWrite:")) {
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
    if (starts(p, "vKill")) {
        target_.kill();
        return reply("OK");
    }
    if (starts(p, "vRun")) {
        target_.reset();
        return reply(stop_reply(target_.last_stop()));
    }
    return reply("");
}

Server::Server(Target& target, int port) : target_(target), protocol_(target) {
    if (port < 0 || port > 65535) throw std::runtime_error("GDB port must be 0 to 65535");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 2) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Server::~Server() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

namespace {

bool send_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

// A second client while one is served: told so in GDB's own words (an error reply to
// its first packet), then closed.
void Server::refuse(int fd) {
    std::fprintf(stderr, "vboard: refused a second GDB client: one at a time\n");
    const std::string msg = "vboard: another GDB is already connected; one client at a time";
    PacketReader reader;
    char buf[512];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reader.feed(std::string_view(buf, std::size_t(n)));
        bool got = false;
        while (auto in = reader.next()) got = got || in->kind == Input::Kind::Packet;
        if (got) break;
    }
    send_all(fd, "+" + frame("E." + msg));
    ::close(fd);
}

Server::End Server::serve(const std::function<bool()>& quit) {
    while (!(quit && quit())) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::fprintf(stderr, "vboard: GDB connected\n");
        const bool detached = serve_client(fd, quit);
        ::close(fd);
        if (detached) return End::Detached;
        if (quit && quit()) break;
        std::fprintf(stderr, "vboard: GDB disconnected; the board waits, halted, for the next\n");
    }
    return End::Quit;
}

bool Server::serve_client(int fd, const std::function<bool()>& quit) {
    PacketReader reader;
    bool acks = true;
    bool gone = false;
    std::string last_sent;
    char buf[4096];

    auto send = [&](const std::string& body) {
        last_sent = frame(body);
        if (!send_all(fd, last_sent)) gone = true;
    };
    // Bytes that come while the board runs: Ctrl-C stops it, a closed socket too.
    auto last_look = std::chrono::steady_clock::now();
    bool interrupt = false;
    auto interrupted = [&] {
        if (interrupt || gone) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look < std::chrono::milliseconds(20)) return false;
        last_look = now;
        if (quit && quit()) return interrupt = true;
        pollfd p[2] = {{fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (::poll(p, 2, 0) <= 0) return false;
        if (p[1].revents & POLLIN) {
            const int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (other >= 0) refuse(other);
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                gone = true;
                return true;
            }
            const std::string_view bytes(buf, std::size_t(n));
            if (bytes.find('\x03') != std::string_view::npos) interrupt = true;
            // Anything else GDB sends while it waits is kept for afterwards.
            std::string rest;
            for (const char c : bytes)
                if (c != '\x03') rest.push_back(c);
            reader.feed(rest);
        }
        return interrupt;
    };

    while (!gone) {
        std::optional<Input> in = reader.next();
        if (!in) {
            pollfd p[2] = {{fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            if (::poll(p, 2, 200) < 0 && errno != EINTR) return false;
            if (quit && quit()) return false;
            if (p[1].revents & POLLIN) {
                const int other = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (other >= 0) refuse(other);
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return false;
                reader.feed(std::string_view(buf, std::size_t(n)));
            }
            continue;
        }
        switch (in->kind) {
            case Input::Kind::Ack:
                break;
            case Input::Kind::Nak:
                if (acks && !last_sent.empty() && !send_all(fd, last_sent)) gone = true;
                break;
            case Input::Kind::BadChecksum:
                if (acks && !send_all(fd, "-")) gone = true;
                break;
            case Input::Kind::Interrupt: {
                // Halted already: the stop GDB asks for is the one it has.
                break;
            }
            case Input::Kind::Oversized:
                if (acks && !send_all(fd, "+")) gone = true;
                send(error(1));
                break;
            case Input::Kind::Packet: {
                if (acks && !send_all(fd, "+")) gone = true;
                interrupt = false;
                Protocol::Reply r = protocol_.handle(in->body, interrupted);
                if (gone) return false;  // left while the board ran: it stays halted
                for (const std::string& text : r.console) send("O" + to_hex(text));
                if (!r.silent) send(r.body);
                if (r.ack_off) acks = false;
                if (r.detach) return true;
                break;
            }
        }
    }
    return false;
}

}  // namespace emu::gdb

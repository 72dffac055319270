/*
 * Runs a non-blocking epoll server whose connections move through a small state machine: head,
 * body, then either an immediate answer or a queued job, then writing or streaming. One loop
 * thread owns the connection table, and workers see only a connection id and a request. A worker's
 * result goes into a list under the mutex and an eventfd wakes the loop, which matches the id to a
 * live socket and sends. A finished kept-alive reply leads straight back to parsing, so input
 * already buffered is not stranded. Callers bind first, then start; stop joins the threads before
 * it closes the shared descriptors.
 */
#include "vboard/web/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace emu::web::http {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the loop looks for connections past their deadline.
constexpr auto kSweepEvery = 100ms;
// After running out of file descriptors, the listener rests this long before it accepts
// again (a level-triggered listener that cannot accept would wake the loop for ever).
constexpr auto kAcceptPause = 100ms;

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs at both ends only, so white space inside a header value survives: " a
// b\t" becomes "a b".
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    });
}

// A body is framed by its length and a stream by chunks, never both. A streamed reply therefore
// carries only its head here, and feed_streams adds the chunks later. The fixed headers come
// before the reply's own, and a name present in both is sent twice.
std::string serialize(const Response& r, bool close, const Headers& always) {
    std::string s = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    s += "Content-Type: " + r.type + "\r\n";
    if (r.stream) s += "Transfer-Encoding: chunked\r\n";
    else s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : always) s += k + ": " + v + "\r\n";
    for (const auto& [k, v] : r.headers) s += k + ": " + v + "\r\n";
    if (close) s += "Connection: close\r\n";
    s += "\r\n";
    if (!r.stream) s += r.body;
    return s;
}

// The length is in hex: 26 bytes of data go out as "1a", CRLF, the data, CRLF. Empty data would
// produce "0" and a blank line, which is the end marker of a chunked body, so feed_streams skips
// empty parts.
std::string chunk(const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// The port is left out, so connections from one address share one name and one count in per_peer.
// A family other than IPv4 or IPv6 gives an empty name.
std::string peer_name(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    }
    return buf;
}

// The usual path is Head, Body, Working, Writing and back to Head. A quick answer skips Working, a
// refused head goes from Head to Writing, and Streaming is left only by closing.
enum class Phase { Head, Body, Working, Writing, Streaming };

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::string peer;
    Phase phase = Phase::Head;
    // When sweep may close the connection. Each phase sets its own; time_point::max means no
    // limit, as while a worker has the request or a stream has nothing unsent.
    Clock::time_point deadline;
    // Received bytes not yet consumed. It can hold the start of a following request, so parse
    // erases only what it used.
    std::string in;
    std::string out;
    std::size_t out_at = 0;  // bytes of `out` already sent
    // Close once the reply is out, because the client asked for it, shut its side, or sent
    // something that cannot be followed by another request.
    bool close_after = false;
    bool want_write = false;  // EPOLLOUT is asked for
    Request req;
    std::size_t body_length = 0;
    std::function<std::optional<std::string>()> stream;
    bool stream_ended = false;
};

}  // namespace

// The comparison is exact, and parse_head stores names in lower case, so the name passed must be
// lower case too. The pointer refers into headers and is good only while that vector is unchanged.
const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return &v;
    }
    return nullptr;
}

Response text(int status, const std::string& line) {
    Response r;
    r.status = status;
    r.body = line + "\n";
    return r;
}

struct Server::Impl {
    Impl(Limits l, Handler h, Quick q)
        : limits(std::move(l)), handler(std::move(h)), quick(std::move(q)) {
        // Finds the largest body any path may send. read_from needs one cap for its buffer before
        // the path is known; parse_head applies the path's own limit afterwards.
        for (const auto& [path, max] : limits.max_body_at)
            largest_body = std::max(largest_body, max);
    }

    Limits limits;
    // This initializer reads limits, so limits must stay declared above it: members are
    // initialized in declaration order.
    std::size_t largest_body = limits.max_body;
    Handler handler;
    Quick quick;
    int listener = -1;
    int epoll = -1;
    int wake = -1;  // an eventfd: a worker's reply, or stop
    std::thread loop_thread;
    std::vector<std::thread> workers;

    // The loop's own.
    std::unordered_map<int, Conn> conns;
    std::map<std::string, int> per_peer;
    std::uint64_t next_id = 1;
    bool listening = false;
    Clock::time_point accept_again{};

    // Shared with the workers, under m.
    std::mutex m;
    std::condition_variable work_cv;
    std::deque<std::pair<std::uint64_t, Request>> work;  // (connection, request)
    std::vector<std::pair<std::uint64_t, Response>> done;
    bool stopping = false;
    std::unordered_map<std::uint64_t, int> fd_of;  // connection id -> its socket, loop only

    // An eventfd takes exactly eight bytes and adds them to its counter. The result can be
    // ignored: a write that fails because the counter is full still leaves the descriptor
    // readable, so the loop wakes anyway.
    void notify() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }

    // A client that has sent its request and shut its side (as `nc -N` does) still gets
    // the reply: the end of its input matters only while the input is read.
    void watch(Conn& c, bool in, bool out) {
        // Replaces the whole event mask. With both flags false only errors and hang-ups are
        // reported, which keeps unread input from waking this level-triggered loop again and again
        // while a worker is busy.
        epoll_event ev{};
        ev.events = (in ? EPOLLIN | EPOLLRDHUP : 0u) | (out ? EPOLLOUT : 0u);
        ev.data.fd = c.fd;
        c.want_write = out;
        epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // The one way a tracked connection ends, keeping conns, per_peer and fd_of in step. It
    // destroys the Conn, so a reference a caller holds is dead afterwards; an unknown descriptor
    // is ignored.
    void close_conn(int fd) {
        const auto it = conns.find(fd);
        if (it == conns.end()) return;
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // The entry is erased at zero so that the map holds no addresses that have left.
        if (--per_peer[it->second.peer] == 0) per_peer.erase(it->second.peer);
        fd_of.erase(it->second.id);
        conns.erase(it);  // a stream's function goes with it
    }

    // A reply said before anything else can be: one send, as much as the socket takes now.
    static void refuse_now(int fd, int status, const std::string& why, const Headers& always) {
        // The socket is not in conns yet, or is about to be closed, so nothing is kept for a
        // second send and the head says the connection closes.
        const std::string s = serialize(text(status, why), true, always);
        [[maybe_unused]] const ssize_t n =
            ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void accept_all() {
        for (;;) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Taking the listener out of epoll stops the wake-ups; sweep puts it back once
                    // accept_again has passed.
                    epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
                    listening = false;
                    accept_again = Clock::now() + kAcceptPause;
                }
                return;  // EAGAIN, or a connection that went before it was taken
            }
            const std::string peer = peer_name(a);
            // Both limits are checked before the connection is counted or stored, so a refused
            // socket needs only a plain close and not close_conn.
            if (int(conns.size()) >= limits.max_connections) {
                refuse_now(fd, 503, "too many connections to this server", limits.always);
                ::close(fd);
                continue;
            }
            if (per_peer[peer] >= limits.per_address) {
                refuse_now(fd, 503, "too many connections from " + peer, limits.always);
                ::close(fd);
                continue;
            }
            const int one = 1;
            // Without this, small writes such as stream chunks could be held back until earlier
            // data is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++per_peer[peer];
            Conn& c = conns[fd];
            c.fd = fd;
            // Descriptors are reused by the system but ids are not. A late worker reply is matched
            // by id and so cannot reach a newer client that got the same descriptor.
            c.id = next_id++;
            c.peer = peer;
            c.deadline = Clock::now() + limits.head_within;
            c.req.peer = peer;
            fd_of[c.id] = fd;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            // Registration is level-triggered, so bytes that arrived before this call are still
            // reported.
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    // Sends what the socket takes now; false when the connection is gone.
    bool flush(Conn& c) {
        // A partial send moves out_at forward and tries again; a full socket buffer ends the loop
        // with the rest kept for the next EPOLLOUT.
        while (c.out_at < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                return false;
            }
            c.out_at += std::size_t(n);
        }
        if (c.out_at == c.out.size()) {
            c.out.clear();
            // Sent bytes are dropped from the front only past 64 KiB, so a slow client does not
            // cause the remaining text to be moved after each small send.
            c.out_at = 0;
        } else if (c.out_at > 64 * 1024) {
            c.out.erase(0, c.out_at);
            c.out_at = 0;
        }
        return true;
    }

    // Queues a reply on the connection and sends what it can. False: the connection went.
    bool reply(Conn& c, Response r) {
        // Must run before the stream function is moved out, since serialize looks at r.stream to
        // choose the framing. A stream gets no "Connection: close" header, although its connection
        // does close when it ends.
        c.out += serialize(r, c.close_after && !r.stream, limits.always);
        if (r.stream) {
            c.stream = std::move(r.stream);
            c.phase = Phase::Streaming;
        } else {
            c.phase = Phase::Writing;
        }
        c.deadline = Clock::now() + limits.write_within;
        return after_write(c);
    }

    // Sends, then moves the connection on when its reply is out. False: it was closed.
    bool after_write(Conn& c) {
        if (!flush(c)) {
            close_conn(c.fd);
            return false;
        }
        // What follows depends on whether everything queued has reached the socket, not on whether
        // the client has read it.
        const bool drained = c.out.empty();
        if (c.phase == Phase::Streaming) {
            if (drained && c.stream_ended) {
                close_conn(c.fd);
                return false;
            }
            // The write deadline starts when a stream first falls behind and is not renewed by
            // partial progress. With the default 5000 ms, a client that never empties the backlog
            // in that time is closed by sweep. Once drained, a quiet stream may stay open without
            // limit.
            if (drained) c.deadline = Clock::time_point::max();
            else if (!c.want_write) c.deadline = Clock::now() + limits.write_within;
            // Input stays watched during a stream because reading is how the loop learns that the
            // client has left.
            watch(c, true, !drained);
            return true;
        }
        if (c.phase != Phase::Writing) return true;
        if (!drained) {
            // The deadline set by reply is left alone here, so taking a few bytes at a time does
            // not buy a client more time.
            if (!c.want_write) watch(c, false, true);
            return true;
        }
        if (c.close_after) {
            close_conn(c.fd);
            return false;
        }
        // Kept alive: the next request's head has its own deadline.
        c.phase = Phase::Head;
        c.req = Request{};
        c.req.peer = c.peer;
        c.deadline = Clock::now() + limits.head_within;
        watch(c, true, false);
        // Bytes already in c.in raise no new epoll event, so a request sent behind the last one
        // must be parsed now. This can nest parse, dispatch, reply and after_write, and the
        // connection may be gone on return.
        return parse(c);
    }

    // A request the connection cannot go on from: the reply says why, then it closes.
    bool fail(Conn& c, int status, const std::string& why) {
        c.close_after = true;
        // Where the next request would begin is unknown after a bad head, so the remaining input
        // is thrown away rather than parsed.
        c.in.clear();
        return reply(c, text(status, why));
    }

    // Reads as far as the buffer goes. False: the connection was closed.
    bool parse(Conn& c) {
        if (c.phase == Phase::Head) {
            const std::size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.in.size() <= limits.max_head) return true;
                // The limit was passed without a blank line. If no line end lies within the limit
                // the request line itself is too long (414); otherwise the headers are (431). With
                // the default 8192, 9000 bytes without CRLF give 414.
                return c.in.find("\r\n") == std::string::npos || c.in.find("\r\n") > limits.max_head
                           ? fail(c, 414, "request line too long")
                           : fail(c, 431, "request headers too large");
            }
            // A complete but oversized head can arrive in one read, so the limit is checked here
            // as well.
            if (end > limits.max_head) return fail(c, 431, "request headers too large");
            const std::string head = c.in.substr(0, end);
            // The extra four bytes are the blank line's CRLFCRLF. What stays in the buffer is the
            // body or the next request.
            c.in.erase(0, end + 4);
            if (!parse_head(c, head)) return false;
        }
        if (c.phase == Phase::Body) {
            // A request without a body has length 0 and passes at once, so it is dispatched in the
            // same call that read its head.
            if (c.in.size() < c.body_length) return true;
            c.req.body = c.in.substr(0, c.body_length);
            c.in.erase(0, c.body_length);
            dispatch(c);
        }
        return true;
    }

    // Fills c.req and moves the connection to Body. A refusal returns what fail returns, which is
    // true while its reply is still being sent; the phase is then Writing, so parse does not go on
    // to the body.
    bool parse_head(Conn& c, const std::string& head) {
        std::size_t at = head.find("\r\n");
        const std::string line = head.substr(0, at);
        // The first and last spaces bound the target. "GET /a b HTTP/1.1" yields the target "/a
        // b", which the check for an inner space then refuses; a line with fewer than two spaces
        // is refused here.
        const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string::npos || s1 == s2) return fail(c, 400, "bad request");
        Request& r = c.req;
        r.method = line.substr(0, s1);
        const std::string target = line.substr(s1 + 1, s2 - s1 - 1);
        const std::string version = line.substr(s2 + 1);
        if (!is_token(r.method) || target.empty() || target[0] != '/' ||
            target.find(' ') != std::string::npos) {
            return fail(c, 400, "bad request");
        }
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            return fail(c, 400, "bad request: HTTP/1.0 or 1.1 only");
        }
        const std::size_t q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        while (at != std::string::npos) {
            const std::size_t from = at + 2;
            at = head.find("\r\n", from);
            // On the last line at is npos, which makes substr run to the end of the head and then
            // ends the loop.
            const std::string h = head.substr(from, at == std::string::npos ? at : at - from);
            const std::size_t colon = h.find(':');
            // A folded line (one that starts with white space) is refused, as RFC 9112 lets.
            if (colon == std::string::npos || !is_token(std::string_view(h).substr(0, colon))) {
                return fail(c, 400, "bad request: a header line is malformed");
            }
            r.headers.emplace_back(lower(h.substr(0, colon)),
                                   trim(std::string_view(h).substr(colon + 1)));
        }
        const std::string* connection = r.header("connection");
        const std::string conn = connection ? lower(*connection) : "";
        // HTTP/1.0 closes unless keep-alive is named, and HTTP/1.1 stays open unless close is. The
        // value was lowered first, so "Keep-Alive" matches.
        c.close_after = version == "HTTP/1.0" ? conn.find("keep-alive") == std::string::npos
                                              : conn.find("close") != std::string::npos;
        std::size_t lengths = 0;
        // Counts repeats, because header() returns only the first and two lengths would leave the
        // end of the body in doubt.
        for (const auto& [k, v] : r.headers) lengths += k == "content-length";
        const std::string* length = r.header("content-length");
        const bool with_body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
        // No chunked bodies: every body this server takes is small and says its length.
        if (r.header("transfer-encoding") || (with_body && !length)) {
            return fail(c, 411, "a " + r.method + " needs a Content-Length");
        }
        c.body_length = 0;
        if (length) {
            // At most nine digits are taken, so the value is no more than 999999999 and std::stoul
            // can neither overflow nor meet a stray sign or space.
            if (lengths > 1 || length->empty() || length->size() > 9 ||
                length->find_first_not_of("0123456789") != std::string::npos) {
                return fail(c, 400, "bad request: Content-Length is not one number");
            }
            c.body_length = std::stoul(*length);
            // The lookup uses the path without its query and must match exactly. The declared
            // length is judged here, before the server waits for the body.
            const auto at = limits.max_body_at.find(r.path);
            const std::size_t max = at == limits.max_body_at.end() ? limits.max_body : at->second;
            if (c.body_length > max) return fail(c, 413, "request too large");
        }
        c.phase = Phase::Body;
        c.deadline = Clock::now() + limits.body_within;
        return true;
    }

    // Takes a whole request and either answers it or hands it on. The reply may close the
    // connection, so c must not be used after this returns without looking it up again.
    void dispatch(Conn& c) {
        if (quick) {
            std::optional<Response> now;
            try {
                now = quick(c.req);
            } catch (const std::exception&) {
                now = text(500, "internal error");
            }
            if (now) {
                c.req = Request{};
                reply(c, std::move(*now));
                return;
            }
        }
        // The phase and the event mask are set before the job is queued, so no more input is read
        // while a worker has the request.
        c.phase = Phase::Working;
        c.deadline = Clock::time_point::max();  // the handler's own bounds hold
        watch(c, false, false);
        {
            std::lock_guard lk(m);
            // Only waiting requests count, not those being handled. With the defaults, 8 running
            // and 64 waiting are held, and one more is told 503.
            if (work.size() < limits.queue) {
                work.emplace_back(c.id, std::move(c.req));
                c.req = Request{};
                work_cv.notify_one();
                return;
            }
        }
        // The refusal is sent after the lock's scope has ended, so socket work does not hold up
        // the workers.
        c.close_after = true;
        reply(c, text(503, "the server is busy: try again"));
    }

    void read_from(Conn& c) {
        // Copied because parse may close the connection and destroy c, while the end-of-input step
        // below still needs the descriptor.
        const int fd = c.fd;
        char buf[16384];
        bool ended = false;  // the client has shut its side
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) {
                ended = true;
                break;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                close_conn(c.fd);
                return;
            }
            // A stream's client has nothing more to say: what it sends is dropped.
            if (c.phase == Phase::Streaming) continue;
            c.in.append(buf, std::size_t(n));
            // The cap is tested after a read, so the buffer can pass it by up to one 16384-byte
            // read. By default it is 8192 + 1024 + 4 = 9220 bytes, room for the largest head, its
            // blank line and the largest body.
            if (c.in.size() > limits.max_head + largest_body + 4) break;
        }
        if (c.phase == Phase::Head || c.phase == Phase::Body) parse(c);
        if (!ended) return;
        // A request it finished is answered, then the connection goes; anything else now.
        const auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& k = it->second;
        // A request still being handled or sent keeps its connection until the reply is out. In
        // Head or Body no complete request remains, and an answer already given is in the socket's
        // hands, so closing is right.
        if (k.phase == Phase::Working || k.phase == Phase::Writing) k.close_after = true;
        else close_conn(fd);
    }

    void take_replies() {
        std::uint64_t drained = 0;
        // The counter is cleared before the list is taken. In the other order, a reply added
        // between the two steps could have its wake-up cleared and sit unseen until another one
        // came.
        [[maybe_unused]] const ssize_t n = ::read(wake, &drained, sizeof drained);
        std::vector<std::pair<std::uint64_t, Response>> replies;
        {
            std::lock_guard lk(m);
            // Swapping keeps the lock short; the replies are then sent without it.
            replies.swap(done);
        }
        for (auto& [id, r] : replies) {
            const auto it = fd_of.find(id);
            if (it == fd_of.end()) continue;  // the client went meanwhile
            reply(conns.at(it->second), std::move(r));
        }
    }

    // Feeds every stream, and ends those whose client does not keep up.
    void feed_streams() {
        // The descriptors are gathered first because after_write can erase from conns, which would
        // break an iteration over it.
        std::vector<int> fds;
        for (auto& [fd, c] : conns) {
            if (c.phase == Phase::Streaming && !c.stream_ended) fds.push_back(fd);
        }
        for (const int fd : fds) {
            Conn& c = conns.at(fd);
            if (c.out.size() - c.out_at > limits.max_stream_backlog) {
                close_conn(fd);
                continue;
            }
            // A client behind (a busy browser) gets the next part only once the last is out
            // to the socket: what it asks for then covers every change since, rather than
            // a pile-up that would end its stream.
            if (c.out_at < c.out.size()) continue;
            // This runs on the loop thread, so a stream function that waits would delay all
            // connections.
            const auto data = c.stream();
            if (!data) {
                c.stream_ended = true;
                // The zero-length chunk ends the chunked body. With stream_ended set, after_write
                // closes the connection once this marker has been sent.
                c.out += "0\r\n\r\n";
            } else if (!data->empty()) {
                c.out += chunk(*data);
            } else {
                continue;
            }
            after_write(c);
        }
    }

    // Closing is as coarse as the sweep beat: a connection can outlive its deadline by about 100
    // ms, or more if the loop is busy.
    void sweep(Clock::time_point now) {
        std::vector<int> late;
        for (auto& [fd, c] : conns) {
            if (now >= c.deadline) late.push_back(fd);
        }
        for (const int fd : late) {
            Conn& c = conns.at(fd);
            // Past its head or body deadline a client is told why; one that never spoke
            // (or an idle kept-alive one) is just closed, as is a reply it does not take.
            const bool mid_request =
                (c.phase == Phase::Head && !c.in.empty()) || c.phase == Phase::Body;
            if (mid_request)
                refuse_now(fd, 408, "the request took too long to arrive", limits.always);
            close_conn(fd);
        }
        if (!listening && now >= accept_again) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = listener;
            epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
            listening = true;
        }
    }

    void loop() {
        auto next_sweep = Clock::now() + kSweepEvery;
        auto next_feed = Clock::now() + limits.stream_every;
        std::vector<epoll_event> events(256);
        for (;;) {
            const auto now = Clock::now();
            const auto next = std::min(next_sweep, next_feed);
            // The cast drops fractions, so one millisecond is added: 0.4 ms left becomes a wait of
            // 1 rather than 0, which would spin until the time came.
            const int wait_ms =
                next > now ? int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
                                     .count()) +
                                 1
                           : 0;
            const int n = epoll_wait(epoll, events.data(), int(events.size()), wait_ms);
            {
                std::lock_guard lk(m);
                // Checked after each wait and before any event is handled, so stop takes effect
                // without serving the rest of the batch. A failed wait returns -1, and the event
                // loop below is simply skipped.
                if (stopping) break;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[std::size_t(i)].data.fd;
                const std::uint32_t ev = events[std::size_t(i)].events;
                if (fd == listener) {
                    accept_all();
                    continue;
                }
                if (fd == wake) {
                    take_replies();
                    continue;
                }
                auto it = conns.find(fd);
                // An earlier event in this batch may have closed the connection, so a missing
                // entry is normal.
                if (it == conns.end()) continue;
                if (ev & (EPOLLERR | EPOLLHUP)) {
                    close_conn(fd);
                    continue;
                }
                if (ev & EPOLLOUT) {
                    if (!after_write(it->second)) continue;
                    // A true result does not prove that the entry still exists: after_write may
                    // have parsed and answered a following request, and that reply may have closed
                    // the connection.
                    it = conns.find(fd);
                    if (it == conns.end()) continue;
                }
                if (ev & (EPOLLIN | EPOLLRDHUP)) read_from(it->second);
            }
            const auto after = Clock::now();
            if (after >= next_feed) {
                feed_streams();
                // Counted from now and not from the missed beat, so a slow turn is not followed by
                // a burst of catch-up feeds.
                next_feed = after + limits.stream_every;
            }
            if (after >= next_sweep) {
                sweep(after);
                next_sweep = after + kSweepEvery;
            }
        }
        std::vector<int> fds;
        for (const auto& [fd, c] : conns) fds.push_back(fd);
        for (const int fd : fds) close_conn(fd);
    }

    void work_loop() {
        for (;;) {
            std::pair<std::uint64_t, Request> job;
            {
                std::unique_lock lk(m);
                work_cv.wait(lk, [&] { return stopping || !work.empty(); });
                // Stop wins over waiting work: requests still in the queue are dropped, since
                // their connections are closed too.
                if (stopping) return;
                job = std::move(work.front());
                work.pop_front();
            }
            Response r;
            try {
                // The handler runs without the lock, so several workers can be inside it at once
                // and it must allow for that.
                r = handler(job.second);
            } catch (const std::exception&) {
                r = text(500, "internal error");
            }
            {
                std::lock_guard lk(m);
                done.emplace_back(job.first, std::move(r));
            }
            // The reply is in the list before the wake-up is sent, so the loop finds it when it
            // wakes.
            notify();
        }
    }
};

Server::Server(Limits limits, Handler handler, Quick quick)
    : impl_(std::make_unique<Impl>(std::move(limits), std::move(handler), std::move(quick))) {}

// The threads use Impl through a plain reference, so they must be joined before impl_ is
// destroyed.
Server::~Server() { stop(); }

// Tries the addresses the name resolves to in order and keeps the first that can be bound and
// listened on. If none can, the error reported is that of the last failure.
int Server::bind(const std::string& host, int port, std::string& error) {
    Impl& im = *impl_;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = gai_strerror(e);
        return -1;
    }
    int why = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = errno;
            continue;
        }
        // Not SO_REUSEPORT: a second server must not share the port (and the requests).
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            im.listener = fd;
            break;
        }
        // errno is saved before the close below, which could overwrite it.
        why = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    if (im.listener < 0) {
        error = why ? std::strerror(why) : "no address to listen on";
        return -1;
    }
    // The socket is asked for its port because a requested port of 0 lets the system choose one.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(im.listener, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// Needs a successful bind first, since the listener is registered here. The descriptors and the
// listening flag are set before any thread exists, so the threads see them without a lock.
void Server::start() {
    Impl& im = *impl_;
    im.epoll = epoll_create1(EPOLL_CLOEXEC);
    im.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = im.wake;
    epoll_ctl(im.epoll, EPOLL_CTL_ADD, im.wake, &ev);
    ev.data.fd = im.listener;
    epoll_ctl(im.epoll, EPOLL_CTL_ADD, im.listener, &ev);
    im.listening = true;
    for (int i = 0; i < im.limits.workers; ++i) im.workers.emplace_back([&im] { im.work_loop(); });
    im.loop_thread = std::thread([&im] { im.loop(); });
}

void Server::stop() {
    Impl& im = *impl_;
    {
        std::lock_guard lk(im.m);
        // A repeated call returns here once the loop has been joined. On a server that never
        // started, the first call passes through and still closes a bound listener.
        if (im.stopping && !im.loop_thread.joinable()) return;
        im.stopping = true;
    }
    im.work_cv.notify_all();
    if (im.wake >= 0) im.notify();
    // The loop and the workers are joined before any descriptor is closed, because a worker
    // finishing its handler still writes to wake. A long handler therefore delays stop.
    if (im.loop_thread.joinable()) im.loop_thread.join();
    for (auto& t : im.workers) {
        if (t.joinable()) t.join();
    }
    im.workers.clear();
    // Each is set to -1 after closing, so a later pass cannot close a number the system has since
    // given to something else.
    for (int* fd : {&im.listener, &im.epoll, &im.wake}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace emu::web::http

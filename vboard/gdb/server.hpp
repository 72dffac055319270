// The GDB remote serial protocol over TCP on 127.0.0.1, one client at a time, in front of
// a Target.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vboard/gdb/packet.hpp"
#include "vboard/gdb/target.hpp"

namespace emu::gdb {

// Answers one packet body; the reply's body (empty: "not supported"). Knows nothing of
// sockets; resume() does the running and gets the stop reply.
class Protocol {
public:
    explicit Protocol(Target& target) : target_(target) {}

    struct Reply {
        std::vector<std::string> console;  // sent first as 'O' packets
        std::string body;
        bool silent = false;   // no reply at all (k, R)
        bool detach = false;   // D: the session goes on without GDB
        bool ack_off = false;  // QStartNoAckMode: no '+'/'-' from now on
    };
    // `interrupted` is asked while the board runs.
    Reply handle(const std::string& packet, const std::function<bool()>& interrupted);
    std::string stop_reply(const Stop& s) const;

private:
    std::string xfer(const std::string& annex, const std::string& args);
    std::string memory_map() const;
    Reply run(bool step, const std::string& addr, const std::function<bool()>& interrupted);

    Target& target_;
};

class Server {
public:
    // Listens on 127.0.0.1:port; port 0 takes a free one. Throws std::runtime_error.
    Server(Target& target, int port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    int port() const { return port_; }

    enum class End { Detached, Quit };
    // Serves clients one after another until one detaches or quit() holds (asked a few
    // times a second and while the board runs). A client that goes away, or stops reading
    // what it is sent, leaves the board halted for the next one. No socket call blocks:
    // connections that come while one is served wait beside it and are refused when they
    // speak, whatever the clients do.
    End serve(const std::function<bool()>& quit);

    // For a board that is also driven from elsewhere (the web page), on the serving thread
    // beside GDB. Unset, the server waits on its sockets alone.
    struct Hooks {
        // Each turn of serve(), before a packet is read: the other work, and how long (ms)
        // the server may then wait on its sockets at most.
        std::function<int()> between;
        // Asked while the board runs for GDB, at every look for Ctrl-C: below 0 stops the
        // board as Ctrl-C does, above 0 holds it that many ms (a paced run; the sockets
        // are looked at meanwhile), 0 lets it run on.
        std::function<int()> running;
        // A client is taken up: GDB takes the board as halted from then on.
        std::function<void()> connected;
    };
    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // Ends a wait on the sockets at once; from any thread.
    void wake();
    bool connected() const { return client_.fd >= 0; }

private:
    using Clock = std::chrono::steady_clock;
    // A connection with what it sent and what it has yet to take.
    struct Peer {
        int fd = -1;
        PacketReader reader;
        std::string got;  // raw bytes of one still waiting: the served client's first ones
        std::string out;
        Clock::time_point since;  // accepted; for the served client, the last progress of out
        bool spoke = false;       // a waiting one has sent more than acknowledgements
        bool refused = false;
    };

    bool take_next();           // the oldest connection waiting becomes the client
    void pump(int timeout_ms);  // one poll over every socket, nothing blocking
    void read_client();
    void drop_client(const char* why);  // closes it; the board stays as it is
    void accept_all();
    void tend_waiting(Peer& w, short revents);
    void refuse(Peer& w);
    void queue(Peer& p, std::string_view bytes);
    bool flush(Peer& p);  // false: the peer is gone
    bool quitting() const { return quit_ && quit_(); }
    bool interrupted();  // asked while the board runs
    void run_on();       // the board running behind GDB's prompt, until a packet comes

    Target& target_;
    Protocol protocol_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd: wake() makes it readable
    Hooks hooks_;
    int port_ = 0;
    std::function<bool()> quit_;
    Peer client_;  // fd -1: none
    std::vector<Peer> waiting_;
    bool acks_ = true;
    std::string last_sent_;
    bool running_ = false;  // the board runs: bytes are looked through for Ctrl-C
    bool interrupt_ = false;
    std::size_t held_while_running_ = 0;
    std::optional<Input> held_;  // what ended a run behind the prompt, to be served next
    Clock::time_point last_look_;
};

}  // namespace emu::gdb

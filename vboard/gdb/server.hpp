// The GDB remote serial protocol over TCP on 127.0.0.1, one client at a time, in front of
// a Target.
#pragma once

#include <functional>
#include <string>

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
    // times a second and while the board runs). A client that goes away leaves the
    // board halted for the next one.
    End serve(const std::function<bool()>& quit);

private:
    bool serve_client(int fd, const std::function<bool()>& quit);  // true: detached
    void refuse(int fd);

    Target& target_;
    Protocol protocol_;
    int listen_fd_ = -1;
    int port_ = 0;
};

}  // namespace emu::gdb

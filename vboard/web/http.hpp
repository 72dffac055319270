// A small HTTP/1.1 server on one event loop. The loop alone reads requests and writes
// replies, every connection a socket and a buffer with no thread of its own, so a client
// that sends or reads slowly holds nothing a quick one needs; each request and reply has a
// deadline of its own. What takes no time is answered by the loop at once; other whole
// requests go to a few workers through a bounded queue, so even requests that keep every
// worker busy hold up no page. Streams (Server-Sent Events) are fed by the loop on its
// own beat.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emu::web::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;   // the target up to its query
    std::string query;  // after '?', as sent
    Headers headers;    // names in lower case
    std::string body;
    std::string peer;  // the client's address

    // The value of the first header of that name (lower case), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    Headers headers;
    // Set: an event stream instead of a body. The loop calls it about every
    // `Limits::stream_every` while the client keeps up; it gives the bytes to send next
    // (empty for none yet), or nothing to end the stream. Destroyed when the stream ends.
    std::function<std::optional<std::string>()> stream;
};

Response text(int status, const std::string& line);

struct Limits {
    // A request's line and headers, from when the connection waits for it (a kept-alive
    // connection too); then its body; then the reply taken by the client.
    std::chrono::milliseconds head_within{5000};
    std::chrono::milliseconds body_within{5000};
    std::chrono::milliseconds write_within{5000};
    std::chrono::milliseconds stream_every{50};
    std::size_t max_head = 8192;
    std::size_t max_body = 1024;
    std::map<std::string, std::size_t> max_body_at;  // paths that take more
    std::size_t max_stream_backlog = 256 * 1024;     // unsent bytes a stream may pile up
    int per_address = 32;  // connections open at once from one client address
    int max_connections = 4096;
    int workers = 8;
    std::size_t queue = 64;  // whole requests waiting for a worker
    Headers always;          // sent with every reply
};

class Server {
public:
    using Handler = std::function<Response(const Request&)>;
    // Answers on the loop itself what takes no time (a page file, a view already made, a
    // refusal); nothing for what must go to a worker. Never blocks.
    using Quick = std::function<std::optional<Response>(const Request&)>;
    Server(Limits limits, Handler handler, Quick quick = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on host:port (0: any free port); the port, or -1 with the reason in `error`.
    int bind(const std::string& host, int port, std::string& error);
    void start();  // the loop and the workers, on their own threads
    // Closes every connection at once, whatever it was doing, and joins the threads once
    // the handlers running have returned.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu::web::http

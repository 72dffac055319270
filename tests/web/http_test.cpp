// The board's web server over real HTTP on a free loopback port: every endpoint, the
// checks a local server needs (Host, Origin, sizes), and bad input answered without harm.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/image/child.hpp"
#include "tests/image/support.hpp"
#include "vboard/session/eeprom-file.hpp"
#include "vboard/session/scenario.hpp"
#include "vboard/session/session.hpp"
#include "vboard/views/bus_decode.hpp"
#include "vboard/web/server.hpp"

namespace {

using namespace std::chrono_literals;
using image_test::Child;
using image_test::EepromFile;
using image_test::firmware;

// A raw TCP connection to the server on 127.0.0.1 (a read on it waits 20 s at most), from
// `from`: any address of 127/8 is this machine, so each stands for a client of its own.
// -1 when it cannot be made.
int connect_to(int port, const char* from = nullptr, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receive_buffer) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (from) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &me.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

bool send_all(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// What a raw connection gets until the server closes it (reads wait 20 s at most).
std::string read_to_end(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
    return got;
}

std::string file_bytes(const std::string& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// While a folder stands in its place, no save reaches the EEPROM file: a file cannot be
// renamed over a folder, even by root.
void block_saves(const std::string& path) {
    // Removing a file that is not there is no error. While the folder is empty, a later remove of
    // the same path takes it away and lets saves through again.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
}

class Web : public ::testing::Test {
protected:
    void SetUp() override { start(0); }

    void start(double speed, emu::Faults faults = {}, const std::string& file = {}) {
        server_.reset();
        emu::BootOptions boot;
        boot.eeprom_file = file.empty() ? eeprom_.path() : file;
        boot.faults = faults;
        emu::web::ServeOptions o;
        o.port = 0;
        o.speed = speed;
        server_ = std::make_unique<emu::web::Server>(firmware(), boot, o);
        ASSERT_TRUE(server_->start());
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        cli_->set_connection_timeout(5, 0);
        cli_->set_read_timeout(15, 0);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    std::string state() {
        auto r = cli_->Get("/api/state");
        // No answer or an error status gives an empty string, so a search in it fails and the test
        // goes on to report it.
        if (!r || r->status != 200) return {};
        return r->body;
    }

    // The state as the page reads it.
    nlohmann::json view() { return nlohmann::json::parse(state()); }

    // Polls the state until it holds `part` (bounded).
    bool wait_for(const std::string& part, std::chrono::milliseconds within = 15s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (state().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "state never showed " << part << "; last: " << state();
        return false;
    }

    int post(const std::string& path, const std::string& body) {
        auto r = cli_->Post(path, body, "text/plain");
        // -1 stands for no answer at all and equals no HTTP status.
        return r ? r->status : -1;
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the
    // EEPROM file it works on last.
    EepromFile eeprom_;
    std::unique_ptr<emu::web::Server> server_;
    std::unique_ptr<httplib::Client> cli_;
};

TEST_F(Web, ServesThePageFromTheBinaryAndNothingElse) {
    struct Case {
        const char* path;
        int status;
        const char* type;
    };
    const Case cases[] = {
        {"/", 200, "text/html"},
        {"/index.html", 200, "text/html"},
        {"/app.js", 200, "text/javascript"},
        {"/strip.js", 200, "text/javascript"},
        {"/style.css", 200, "text/css"},
        {"/nothing", 404, "text/plain"},
        {"/../../../../etc/passwd", 404, nullptr},
        {"/download/eeprom.bin/../../etc/passwd", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = cli_->Get(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.type) {
            EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type, 0), 0u);
        }
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"),
                  std::string::npos);
    }
    auto page = cli_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<canvas id=\"lcd\""), std::string::npos);
    EXPECT_EQ(page->body.find("http"), std::string::npos)
        << "the page fetches nothing from outside";
}

TEST_F(Web, RefusesAnotherHostOrOriginAndTheBoardIsUnharmed) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    // An empty header set leaves the client to send its own Host, the address with the port, which
    // is an accepted form. The name with the port inside begins and ends like the real address, so
    // a check of just the prefix or the suffix would let it through.
    const Case cases[] = {
        {"own address", {}, 200},
        {"localhost", {{"Host", "localhost:" + port}}, 200},
        {"own page's origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"rebound name", {{"Host", "evil.example:" + port}}, 403},
        {"no port", {{"Host", "127.0.0.1"}}, 403},
        {"another port", {{"Host", "127.0.0.1:1"}}, 403},
        {"name with our port inside",
         {{"Host", "127.0.0.1:" + port + ".evil.example:" + port}},
         403},
        {"other origin", {{"Origin", "http://evil.example"}}, 403},
        {"rebound origin", {{"Origin", "http://evil.example:" + port}}, 403},
        {"null origin", {{"Origin", "null"}}, 403},
        {"https origin", {{"Origin", "https://127.0.0.1:" + port}}, 403},
        {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto get = cli_->Get("/api/state", c.headers);
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, c.status);
        if (c.status == 403) {
            // A refused header set is also tried on a request that would change something. The
            // state at the end still shows the board on in its first boot, so none of them took
            // effect.
            auto off = cli_->Post("/api/power", c.headers, "off", "text/plain");
            ASSERT_TRUE(off);
            EXPECT_EQ(off->status, 403);
            EXPECT_NE(off->body.find("refused"), std::string::npos);
        }
    }
    EXPECT_NE(state().find("\"on\":true,\"boots\":1,"), std::string::npos) << state();
}

// A name the user gives the server (--allow-host) is answered like its address, in any
// case; any other is still refused, with the option that would let it.
TEST(WebAllowHost, ANameGivenIsAnsweredAndOthersAreRefused) {
    EepromFile ee;
    emu::BootOptions boot;
    boot.eeprom_file = ee.path();
    emu::web::ServeOptions o;
    o.port = 0;
    o.speed = 0;
    o.allow_hosts = {"mypi.local"};
    emu::web::Server server(firmware(), boot, o);
    ASSERT_TRUE(server.start());
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(15, 0);
    const std::string port = ":" + std::to_string(server.port());
    struct Case {
        httplib::Headers headers;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{{"Host", "mypi.local" + port}}, 200, "\"power\""},
        {{{"Host", "MyPi.Local" + port}}, 200, "\"power\""},
        {{{"Host", "mypi.local" + port}, {"Origin", "http://mypi.local" + port}}, 200, "\"power\""},
        {{{"Host", "127.0.0.1" + port}}, 200, "\"power\""},
        {{{"Host", "mypi.local:1"}}, 403, "refused"},
        {{{"Host", "other.local" + port}},
         403,
         "refused: Host is not this server's address (serve --allow-host other.local lets it)\n"},
        {{{"Host", "mypi.local" + port}, {"Origin", "http://evil.example" + port}},
         403,
         "refused: Origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.find("Host")->second);
        auto r = cli.Get("/api/state", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
    }
}

TEST_F(Web, MalformedOrOversizedRequestsGetAnErrorAndChangeNothing) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    const std::string before = file_bytes(eeprom_.path());
    struct Case {
        const char* path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"/api/power", "", 400},
        {"/api/power", "explode", 400},
        {"/api/power", "off&on", 400},
        {"/api/fault", "", 400},
        {"/api/fault", "no-eeprom", 400},
        {"/api/fault", "no-eeprom=2", 400},
        {"/api/fault", "bogus=1", 400},
        {"/api/fault", "no-eeprom=1&sda-low=1", 400},
        {"/api/fault", "no-eeprom=1=1", 400},
        {"/api/fault", "../no-eeprom=1", 400},
        {"/api/speed", "2", 400},
        {"/api/speed", "fast", 400},
        {"/api/eeprom", "offset=0", 400},
        {"/api/eeprom", "offset=256&value=1", 400},
        {"/api/eeprom", "offset=0&value=256", 400},
        {"/api/eeprom", "offset=0&value=-1", 400},
        {"/api/eeprom", "offset=0x&value=1", 400},
        {"/api/eeprom", "offset=0&value=1&x=2", 400},
        {"/api/eeprom", "offset=0&offset=1", 400},
        {"/api/eeprom", "offset=99999999999&value=1", 400},
        {"/api/eeprom", std::string(2000, 'a'), 413},
        {"/api/power", "cycle" + std::string(5000, ' '), 413},
        {"/api/nothing", "on", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40));
        auto r = cli_->Post(c.path, c.body, "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_FALSE(r->body.empty()) << "an error says why";
        EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "in one line";
    }
    for (const std::size_t n : {0, 255, 257}) {
        SCOPED_TRACE(n);
        auto r = cli_->Put("/api/eeprom", std::string(n, '\0'), "application/octet-stream");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
    }
    // The board runs on as it was: same boot, no fault switched, the EEPROM as it was.
    const std::string s = state();
    EXPECT_NE(s.find("\"on\":true,\"boots\":1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"faults\":{\"no-eeprom\":false,\"nack-word\":false,\"nack-data\":false,"
                     "\"slow-write\":false,\"sda-low\":false}"),
              std::string::npos)
        << s;
    EXPECT_EQ(nlohmann::json::parse(s)["speed"], 0.0);
    EXPECT_EQ(file_bytes(eeprom_.path()), before);
}

// The page builds its fault controls from the state: every switch of the table, once, in
// the table's order, with the table's label.
TEST_F(Web, TheStateListsEachFaultSwitchOnceWithItsLabel) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    const auto table = emu::fault_switches();
    const std::string s = state();
    const nlohmann::json v = nlohmann::json::parse(s);
    ASSERT_EQ(v["fault_switches"].size(), table.size()) << s;
    ASSERT_EQ(v["faults"].size(), table.size()) << s;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string name(table[i].name);
        SCOPED_TRACE(name);
        EXPECT_EQ(v["fault_switches"][i],
                  (nlohmann::json{{"name", name}, {"label", std::string(table[i].label)}}));
        EXPECT_EQ(v["faults"][name], false);
        // A name given twice in one object would be lost to a parser: count it in the text.
        const std::string key = "\"" + name + "\":";
        EXPECT_EQ(s.find(key), s.rfind(key)) << "one switch state";
    }
}

TEST_F(Web, EachFaultSwitchIsThrownAndClearedByName) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    for (const emu::FaultSwitch& sw : emu::fault_switches()) {
        const std::string name(sw.name);
        for (const bool on : {true, false}) {
            SCOPED_TRACE(name + (on ? "=1" : "=0"));
            auto r = cli_->Post("/api/fault", name + (on ? "=1" : "=0"), "text/plain");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, name + (on ? " on\n" : " off\n"));
            const nlohmann::json faults = view()["faults"];
            for (const emu::FaultSwitch& other : emu::fault_switches()) {
                const std::string o(other.name);
                EXPECT_EQ(faults[o], on && o == name) << o;
            }
        }
    }
}

TEST_F(Web, AnUnknownFaultIsRefusedWithTheTablesNames) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    const std::string before = state();
    for (const char* body : {"bogus=1", "NO-EEPROM=1", "no-eeprom-x=0", "nack=1", "=1"}) {
        SCOPED_TRACE(body);
        auto r = cli_->Post("/api/fault", body, "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "in one line";
        EXPECT_NE(r->body.find(emu::fault_names()), std::string::npos) << r->body;
        for (const emu::FaultSwitch& sw : emu::fault_switches()) {
            EXPECT_NE(r->body.find(sw.name), std::string::npos) << sw.name;
        }
    }
    EXPECT_EQ(view()["faults"], nlohmann::json::parse(before)["faults"]);
}

// A request with a body but neither a length nor chunks: refused at once, not waited for.
TEST_F(Web, ABodyWithoutALengthIsRefused) {
    for (const char* request : {"POST /api/power", "PUT /api/eeprom"}) {
        SCOPED_TRACE(request);
        const int fd = connect_to(server_->port());
        ASSERT_GE(fd, 0);
        // Written by hand on a raw socket because the HTTP client would add a Content-Length by
        // itself.
        const std::string req = std::string(request) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        // 0 means that the server closed without answering, -1 an error or the 20 s limit.
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, std::size_t(n)).rfind("HTTP/1.1 411", 0), 0u)
            << std::string(buf, std::size_t(n));
    }
}

// A client that shuts its side once the request is sent is still answered.
TEST_F(Web, AClientThatShutsItsSideAfterTheRequestGetsTheReply) {
    for (const char* request : {"GET /api/state", "POST /api/speed"}) {
        SCOPED_TRACE(request);
        const int fd = connect_to(server_->port());
        ASSERT_GE(fd, 0);
        const bool post = request[0] == 'P';
        ASSERT_TRUE(send_all(fd, std::string(request) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                     (post ? "Content-Length: 3\r\n\r\nmax" : "\r\n")));
        ::shutdown(fd, SHUT_WR);
        const std::string got = read_to_end(fd);
        ::close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    }
}

// The debugger's commands one after another, each with its status and its line; a halted
// board's place in the view is the one the reply names. A step only while halted, nothing
// while off, and a word it does not take is refused with the ones it does.
TEST_F(Web, DebugCommandsHaltStepAndRunAndSayWhenTheyCannot) {
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));
    struct Case {
        const char* body;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"step", 409, "the board runs: pause it first\n"},
        {"pause", 200, "halted at 0x"},
        {"step", 200, "halted at 0x"},
        {"step", 200, "halted at 0x"},
        {"lcd-byte", 200, "running to the LCD's next byte\n"},
        {"run", 200, "running\n"},
        {"pause", 200, "halted at 0x"},
        {"halt", 400, "debug takes pause, step, lcd-byte or run\n"},
        {"pause&step", 400, "debug takes pause, step, lcd-byte or run\n"},
        {"off", 0, nullptr},  // the power, below
        {"pause", 409, "the board is off\n"},
        {"run", 409, "the board is off\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        if (!c.says) {
            ASSERT_EQ(post("/api/power", c.body), 200);
            continue;
        }
        const auto r = cli_->Post("/api/debug", c.body, "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body.rfind(c.says, 0), 0u) << r->body;
        if (r->status != 200 || r->body.rfind("halted", 0) != 0) continue;
        const nlohmann::json d = view()["debug"];
        EXPECT_EQ(d["state"], "halted");
        EXPECT_EQ(r->body, "halted at " + d["pc"].get<std::string>() + " after " +
                               std::to_string(d["instructions"].get<std::uint64_t>()) +
                               " instructions\n");
    }
}

TEST_F(Web, PowerCycleCountsAndTheEepromIsEditedOnlyWhileOff) {
    // The erased byte 255 wraps to 0 on the first boot, so the count shown starts at 0.
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));
    EXPECT_EQ(file_bytes(eeprom_.path())[0], '\0') << "the count is kept once the board idles";

    ASSERT_EQ(post("/api/power", "cycle"), 200);
    ASSERT_TRUE(wait_for("Reboot Count: 1 "));
    EXPECT_NE(state().find("\"boots\":2"), std::string::npos);

    EXPECT_EQ(post("/api/eeprom", "offset=0&value=254"), 409) << "not while it runs";
    ASSERT_EQ(post("/api/power", "off"), 200);
    EXPECT_NE(state().find("\"on\":false"), std::string::npos);
    ASSERT_EQ(post("/api/eeprom", "offset=0&value=0xfe"), 200);
    EXPECT_EQ(static_cast<unsigned char>(file_bytes(eeprom_.path())[0]), 254u)
        << "an edit goes to the file at once";
    EXPECT_NE(state().find("\"eeprom\":\"feff"), std::string::npos);

    ASSERT_EQ(post("/api/power", "on"), 200);
    // 254 + 1 is 255. "Reboot Count: 25" fills the 16 columns of a row, so the last digit goes to
    // the next one. The cycle after that wraps 255 to 0.
    ASSERT_TRUE(wait_for("\"rows\":[\"Reboot Count: 25\",\"5 "));
    EXPECT_EQ(static_cast<unsigned char>(file_bytes(eeprom_.path())[0]), 255u);
    ASSERT_EQ(post("/api/power", "cycle"), 200);
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));

    // The whole array at once, raw.
    ASSERT_EQ(post("/api/power", "off"), 200);
    // Filled with 7 rather than the erased 0xff, so that the file comparison shows that all 256
    // bytes arrived. Byte 0 is 41, and the next boot makes it 42.
    std::string image(256, '\x07');
    image[0] = 41;
    auto put = cli_->Put("/api/eeprom", image, "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    EXPECT_EQ(file_bytes(eeprom_.path()), image);
    ASSERT_EQ(post("/api/power", "on"), 200);
    ASSERT_TRUE(wait_for("Reboot Count: 42"));
}

TEST_F(Web, AFailedSaveIsAnErrorAndIsTriedAgainUntilTheFileHoldsIt) {
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));
    ASSERT_EQ(post("/api/power", "off"), 200);
    block_saves(eeprom_.path());

    auto edit = cli_->Post("/api/eeprom", "offset=0&value=7", "text/plain");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->status, 500);
    EXPECT_NE(edit->body.find("cannot write EEPROM file " + eeprom_.path()), std::string::npos)
        << edit->body;
    EXPECT_EQ(edit->body.find('\n'), edit->body.size() - 1) << "in one line";
    std::string s = state();
    EXPECT_NE(s.find("\"eeprom\":\"00ff"), std::string::npos) << "a refused edit is not made";
    EXPECT_NE(s.find("\"file\":{\"saved\":false,\"error\":\"cannot write EEPROM file"),
              std::string::npos)
        << s;

    // The count the next boot commits is not taken as saved either, and a power-off,
    // which saves, says that it could not.
    ASSERT_EQ(post("/api/power", "on"), 200);
    ASSERT_TRUE(wait_for("Reboot Count: 1 "));
    ASSERT_TRUE(wait_for("\"idle\":true"));
    EXPECT_NE(state().find("\"saved\":false"), std::string::npos);
    auto off = cli_->Post("/api/power", "off", "text/plain");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 500);
    EXPECT_EQ(off->body.rfind("off, but cannot write EEPROM file", 0), 0u) << off->body;
    // ...and reaches the file once it can, with no request.
    std::filesystem::remove(eeprom_.path());
    ASSERT_TRUE(wait_for("\"file\":{\"saved\":true,\"error\":null}"));
    const std::string bytes = file_bytes(eeprom_.path());
    ASSERT_EQ(bytes.size(), 256u);
    // 1 is the 0 of the first boot plus one. Had the refused edit been kept, the boot would have
    // counted from 7 to 8.
    EXPECT_EQ(bytes[0], 1);
}

// For the tests that start their board with options of their own.
class WebOwnBoard : public Web {
protected:
    // Leaves out the start in Web's SetUp. The server and the client are null until the test calls
    // start itself.
    void SetUp() override {}
};

TEST_F(WebOwnBoard, TheFirstStateIsWhole) {
    start(1);
    const nlohmann::json v = view();
    for (const char* part : {"time", "speed", "power", "fault_switches", "faults", "text", "led",
                             "lcd", "band0", "band7", "eeprom", "file"}) {
        EXPECT_TRUE(v.contains(part)) << part << " missing from " << v.dump();
    }
    EXPECT_EQ(v["power"]["on"], true);
    EXPECT_EQ(v["power"]["boots"], 1);
}

TEST_F(WebOwnBoard, PowerCutLosesTheWriteInFlight) {
    // A slow write cycle keeps the count's write in flight long enough to cut it.
    emu::Faults slow;
    // Speed 1 below matters too: 5000 simulated ms then take about 5 s of real time, which leaves
    // room for the cut. At full pace the write could be over before the request arrives.
    slow.write_cycle_ms = 5000;
    start(1, slow);
    ASSERT_TRUE(wait_for("\"idle\":true"));
    ASSERT_EQ(post("/api/power", "cut"), 200);
    EXPECT_NE(state().find("\"on\":false"), std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(file_bytes(eeprom_.path())[0]), 255u)
        << "the EEPROM keeps only what it committed";
}

// A scenario uploaded restarts the board from its set-up and plays its events; what was
// done from there is saved back as a scenario that replays to the board's end. A bad one
// is refused in one line naming its line and key, and changes nothing.
TEST_F(Web, AScenarioLoadsPlaysItsEventsAndIsSavedBack) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    const std::string before_file = file_bytes(eeprom_.path());
    struct Bad {
        std::string body;
        int status;
        std::string says;
    };
    const Bad bad[] = {
        {"eeprom = [4]\ncolour = 1\n", 400,
         "upload:2: colour: unknown key (the keys here are image, eeprom, faults"},
        {"image = \"/etc/passwd\"\n", 400, "upload:1: image: an uploaded scenario names no file"},
        {"eeprom = \"eeprom.bin\"\n", 400, "upload:1: eeprom: an uploaded scenario names no file"},
        {"[[event]]\nfault = \"bogus\"\n", 400, "upload:2: event.fault: unknown fault 'bogus'"},
        {std::string(70 * 1024, '#'), 413, "request too large"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.body.substr(0, 40));
        auto r = cli_->Put("/api/scenario", b.body, "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, b.status);
        EXPECT_EQ(r->body.rfind(b.says, 0), 0u) << r->body;
        EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << "in one line";
    }
    EXPECT_NE(state().find("\"boots\":1,"), std::string::npos) << "the board ran on";
    EXPECT_EQ(file_bytes(eeprom_.path()), before_file);

    // Every byte spelt out: longer than the 1 KB other bodies are held to.
    std::string toml = "eeprom = [4";
    for (int i = 1; i < 256; ++i) toml += ", 0x" + std::string(i % 2 ? "AA" : "55");
    toml += "]\n[[event]]\nat_ms = 20\npower = \"cut\"\n[[event]]\npower = \"on\"\n";
    ASSERT_GT(toml.size(), 1024u);
    auto r = cli_->Put("/api/scenario", toml, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "scenario loaded: 2 events\n");
    // Cut 20 ms in, before the count's write; on again: the count 5, in the file too.
    ASSERT_TRUE(wait_for("Reboot Count: 5 "));
    EXPECT_EQ(view()["power"]["boots"], 3);
    EXPECT_EQ(file_bytes(eeprom_.path())[0], 5);
    EXPECT_EQ(static_cast<unsigned char>(file_bytes(eeprom_.path())[1]), 0xAAu);

    // Then by hand: the data byte refused from the next boot on, which blinks code 2.
    ASSERT_EQ(post("/api/fault", "nack-data=1"), 200);
    ASSERT_EQ(post("/api/power", "cycle"), 200);
    ASSERT_TRUE(wait_for("\"code\":2"));
    auto saved = cli_->Get("/download/scenario.toml");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    EXPECT_EQ(saved->get_header_value("Content-Disposition"),
              "attachment; filename=\"scenario.toml\"");
    SCOPED_TRACE(saved->body);
    EXPECT_EQ(saved->body.find("eeprom = [0x04, 0xAA, 0x55,"), saved->body.find("eeprom = "));
    const emu::Scenario sc = emu::parse_scenario(saved->body, "saved");
    ASSERT_EQ(sc.events.size(), 4u);
    EXPECT_EQ(sc.events[0].power, "cut");
    EXPECT_EQ(sc.events[2].fault, "nack-data");
    EXPECT_EQ(sc.events[3].power, "cycle");
    EXPECT_EQ(sc.expect.blink, 2);
    EXPECT_EQ(sc.expect.eeprom, 5u);
    const emu::ScenarioEnd end = emu::play(firmware(), sc, emu::BootOptions{});
    for (const std::string& line : emu::unmet(sc.expect, end, 0)) ADD_FAILURE() << line;
}

TEST_F(Web, FaultSwitchReachesTheLiveBoardAndTheNextBoot) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    ASSERT_EQ(post("/api/fault", "no-eeprom=1"), 200);
    EXPECT_NE(state().find("\"no-eeprom\":true"), std::string::npos);
    ASSERT_EQ(post("/api/power", "cycle"), 200);
    // Without an EEPROM the boot ends with code 1 and cannot store a count. That is why the boot
    // after the fault is gone shows 1: the first boot stored 0, and the one between left it alone.
    ASSERT_TRUE(wait_for("\"code\":1,"));
    ASSERT_EQ(post("/api/fault", "no-eeprom=0"), 200);
    ASSERT_EQ(post("/api/power", "cycle"), 200);
    ASSERT_TRUE(wait_for("Reboot Count: 1 "));
    EXPECT_NE(state().find("\"code\":null"), std::string::npos);
}

TEST_F(Web, DownloadsAreTheBootsVcdTheLcdPngAndTheEeprom) {
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));
    struct Case {
        const char* path;
        const char* file;
        const char* starts;
    };
    const Case cases[] = {
        {"/download/boot.vcd", "boot.vcd", "$version"},
        {"/download/lcd.png", "lcd.png", "\x89PNG\r\n"},
        {"/download/eeprom.bin", "eeprom.bin", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = cli_->Get(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Disposition"),
                  std::string("attachment; filename=\"") + c.file + "\"");
        EXPECT_EQ(r->body.rfind(c.starts, 0), 0u);
    }
    auto vcd = cli_->Get("/download/boot.vcd");
    // A VCD header declares a wire in a line that ends in its name and $end; the leading space
    // keeps a longer name with the same ending from matching.
    for (const char* wire : {"SCL", "SDA", "SCK", "MOSI", "LCD_CS", "LCD_A0", "LED"}) {
        EXPECT_NE(vcd->body.find(std::string(" ") + wire + " $end"), std::string::npos) << wire;
    }
    auto png = cli_->Get("/download/lcd.png");
    // A PNG has an 8-byte signature, then the length and type of its first chunk, 4 bytes each. So
    // the width is at byte 16 and the height at byte 20, both big-endian, and 24 bytes are needed
    // to read them.
    ASSERT_GE(png->body.size(), 24u);
    const auto be32 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(png->body.data()) + at;
        return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    };
    EXPECT_EQ(be32(16), 128u * 4 + 16);  // the page's scale, and the glass around
    EXPECT_EQ(be32(20), 64u * 4 + 16);
    auto ee = cli_->Get("/download/eeprom.bin?file=/etc/passwd");
    ASSERT_TRUE(ee);
    std::string expect(256, '\xff');
    expect[0] = '\0';
    EXPECT_EQ(ee->body, expect) << "the query names nothing";
}

// The boot's decoded bus, in pages from any index: the whole of it is what the session's
// own decoder gives for the same boot, and the view says how far it has got.
TEST_F(Web, TheBootsDecodedBusComesInPagesAndIsTheSessionsRecord) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    emu::BootOptions o;
    o.bus_limit = 1'000'000;
    emu::Session own(firmware(), o);
    own.power_on();
    emu::RunEnd end(own);
    own.run_until(end.limit(), [&] { return end.reached(); });
    const auto& want = own.bus()->transactions();

    const nlohmann::json summary = view()["bus"];
    EXPECT_EQ(summary["boot"], 1);
    EXPECT_EQ(summary["transactions"], want.size());
    nlohmann::json got = nlohmann::json::array();
    std::size_t pages = 0;
    for (std::size_t from = 0; pages < 100; ++pages) {
        auto r = cli_->Get("/api/bus?from=" + std::to_string(from));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const auto page = nlohmann::json::parse(r->body);
        EXPECT_EQ(page["from"], from);
        EXPECT_EQ(page["total"], want.size());
        for (const auto& t : page["transactions"]) got.push_back(t);
        from = page["to"];
        if (from == want.size()) break;
        ASSERT_GT(from, std::size_t(page["from"])) << "a page moves on";
    }
    EXPECT_GT(pages, 0u) << "more than one page";
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const emu::BusTransaction& w = want[i];
        SCOPED_TRACE(got[i].dump());
        ASSERT_EQ(got[i]["time"], w.time);
        ASSERT_EQ(got[i]["end"], w.end);
        if (w.bus == emu::BusTransaction::Bus::Lcd) {
            ASSERT_EQ(got[i]["bus"], "lcd");
            ASSERT_EQ(got[i]["byte"], w.byte);
            ASSERT_EQ(got[i]["command"], w.command);
        } else {
            ASSERT_EQ(got[i]["bus"], "i2c");
            ASSERT_EQ(got[i]["bytes"], w.bytes());
            ASSERT_EQ(got[i]["items"].size(), w.items.size());
        }
    }

    auto past = cli_->Get("/api/bus?from=4000000000");
    ASSERT_TRUE(past);
    EXPECT_EQ(nlohmann::json::parse(past->body)["transactions"].size(), 0u);
    for (const char* bad : {"from=-1", "from=x", "to=3", "from=1&from=2", "from=99999999999"}) {
        auto r = cli_->Get(std::string("/api/bus?") + bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(r->body, "bus takes ?from=N, N the first transaction wanted\n") << bad;
    }
}

TEST_F(Web, EventsSendTheWholeViewThenOnlyWhatChanged) {
    ASSERT_TRUE(wait_for("\"idle\":true"));
    std::vector<std::string> events;
    std::string buf;
    std::size_t cache_controls = 0;
    auto r = cli_->Get(
        "/api/events",
        [&](const httplib::Response& res) {
            cache_controls = res.get_header_value_count("Cache-Control");
            return true;
        },
        [&](const char* data, std::size_t n) {
            buf.append(data, n);
            for (std::size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
                events.push_back(buf.substr(0, end));
                buf.erase(0, end + 2);
            }
            return events.size() < 4;
        });
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(cache_controls, 1u);
    EXPECT_EQ(events[0].rfind("data: {", 0), 0u);
    for (const char* part :
         {"\"band0\"", "\"band7\"", "\"eeprom\"", "\"faults\"", "\"led\"", "\"power\"", "\"text\"",
          "\"time\"", "\"speed\"", "\"fault_switches\""}) {
        EXPECT_NE(events[0].find(part), std::string::npos) << part;
    }
    // The board idles: only its clocks move.
    for (std::size_t i = 1; i < events.size(); ++i) {
        SCOPED_TRACE(events[i]);
        EXPECT_EQ(events[i].rfind("data: {\"time\":{", 0), 0u);
        EXPECT_EQ(events[i].find("band"), std::string::npos);
        EXPECT_EQ(events[i].find("eeprom"), std::string::npos);
        EXPECT_EQ(events[i].find("fault_switches"), std::string::npos) << "the table goes once";
    }
}

// Each time in a view as its text on the wire: milliseconds to the microsecond in as few
// digits as that takes, never a double's rounding noise (77.44100000000001).
void expect_short_times(const nlohmann::json& j, const std::string& at = "") {
    if (j.is_structured()) {
        for (const auto& [k, v] : j.items()) expect_short_times(v, at + "/" + k);
    } else if (j.is_number_float()) {
        EXPECT_TRUE(std::regex_match(j.dump(), std::regex(R"(\d+\.\d{1,3})")))
            << at << " is " << j.dump();
    }
}

TEST_F(WebOwnBoard, TimesGoOutToTheMicrosecond) {
    start(0);
    ASSERT_TRUE(wait_for("\"idle\":true"));
    EXPECT_NE(state().find("\"idle_ms\":77.441,"), std::string::npos) << "as the summary says";
    expect_short_times(view());

    // Blinking, the LED's edges carry their times too.
    emu::Faults absent;
    absent.no_eeprom = true;
    start(0, absent);
    nlohmann::json v;
    for (int i = 0; i < 500 && (v = view())["led"]["edges"].empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(v["led"]["edges"].empty()) << v.dump();
    expect_short_times(v);
}

// An error that names a file by bytes that are not UTF-8 still reaches the page, the bad
// byte replaced, and the board runs on.
TEST_F(WebOwnBoard, AnErrorThatIsNotUtf8StillGoesOut) {
    const std::string file = eeprom_.path() + "-\xff";
    // The board stops before its file goes, or its last save would make the file again.
    struct Cleanup {
        std::unique_ptr<emu::web::Server>& server;
        const std::string& file;
        ~Cleanup() {
            server.reset();
            std::filesystem::remove_all(file);
        }
    } cleanup{server_, file};
    start(0, {}, file);
    ASSERT_TRUE(wait_for("\"idle\":true"));
    ASSERT_EQ(post("/api/power", "off"), 200);
    block_saves(file);
    EXPECT_EQ(post("/api/eeprom", "offset=0&value=7"), 500);
    const nlohmann::json v = view();
    EXPECT_EQ(v["file"]["saved"], false);
    const std::string error = v["file"]["error"];
    EXPECT_NE(error.find("cannot write EEPROM file " + eeprom_.path() + "-\xef\xbf\xbd"),
              std::string::npos)
        << error;
    ASSERT_EQ(post("/api/power", "on"), 200);
    EXPECT_TRUE(wait_for("\"boots\":2,"));
}

TEST_F(WebOwnBoard, RealTimePaceKeepsSimulatedTimeBehindTheWallClock) {
    start(1);
    ASSERT_TRUE(wait_for("\"idle\":true"));
    ASSERT_EQ(post("/api/speed", "max"), 200);
    EXPECT_EQ(view()["speed"], 0.0);
    ASSERT_EQ(post("/api/speed", "1"), 200);
    const auto wall0 = std::chrono::steady_clock::now();
    const std::string s0 = state();
    std::this_thread::sleep_for(300ms);
    const std::string s1 = state();
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const auto sim_ms = [](const std::string& s) {
        return std::stod(s.substr(s.find("\"sim_ms\":") + 9));
    };
    // Never ahead of the wall clock by more than one slice and one publishing period.
    EXPECT_LE(sim_ms(s1) - sim_ms(s0), wall_ms + 2 + 30 + 30);
    EXPECT_GT(sim_ms(s1), sim_ms(s0)) << "it runs";
    ASSERT_EQ(post("/api/speed", "0.1"), 200);
    EXPECT_EQ(view()["speed"], 0.1);
}

// Any factor of real time from a thousand times slower up to real time itself, in plain
// decimals, or max; nothing else, and a refused one leaves the speed as it was.
TEST_F(WebOwnBoard, TheSpeedIsAnyFactorUpToRealTime) {
    start(1);
    struct Case {
        const char* body;
        int status;
        double speed;  // the view's after it
    };
    const Case cases[] = {
        {"0.5", 200, 0.5},  {"0.001", 200, 0.001}, {".25", 200, 0.25}, {"1", 200, 1},
        {"max", 200, 0},    {"0.1", 200, 0.1},     {"0", 400, 0.1},    {"0.0009", 400, 0.1},
        {"1.5", 400, 0.1},  {"2", 400, 0.1},       {"-0.5", 400, 0.1}, {"1e-1", 400, 0.1},
        {"0.5x", 400, 0.1}, {"nan", 400, 0.1},     {"inf", 400, 0.1},  {"0..5", 400, 0.1},
        {".", 400, 0.1},    {"", 400, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = cli_->Post("/api/speed", c.body, "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.status == 400)
            EXPECT_NE(r->body.find("from 0.001 to 1"), std::string::npos) << r->body;
        EXPECT_DOUBLE_EQ(view()["speed"].get<double>(), c.speed);
    }
}

TEST_F(Web, OneBoardPerPortASecondServerCannotListen) {
    emu::web::ServeOptions o;
    o.port = server_->port();
    // Made with default boot options instead of this test's EEPROM file, so the port is what the
    // two servers contend for.
    emu::web::Server second(firmware(), {}, o);
    EXPECT_FALSE(second.start());
}

// `vboard serve` on an EEPROM file, as fast as it goes.
class ServeChild : public Child {
public:
    explicit ServeChild(const std::string& eeprom, const std::vector<std::string>& extra = {})
        : Child(args(eeprom, extra)) {}
    static std::vector<std::string> args(const std::string& eeprom,
                                         const std::vector<std::string>& extra) {
        std::vector<std::string> a{"serve",   FIRMWARE_ELF, "--port",   "0",
                                   "--speed", "max",        "--eeprom", eeprom};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // The port of the address it prints first; 0 when none comes.
    int port() {
        // Waits for text that follows the port, so that the whole number has arrived. 17 is the
        // length of the address up to the port, and stoi stops at the slash.
        if (!read_until("/ (Ctrl-C")) return 0;
        const auto at = text.find("http://127.0.0.1:");
        return at == std::string::npos ? 0 : std::stoi(text.substr(at + 17));
    }
    // Whether the board idles (bounded), asked through the page's state.
    static bool idles(int port) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(10, 0);
        // 500 rounds with 20 ms between them make at least 10 s of waiting. A failed request
        // counts as not idle yet.
        for (int i = 0; i < 500; ++i) {
            auto r = cli.Get("/api/state");
            if (r && r->body.find("\"idle\":true") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // SIGTERM, once its handler is in; the exit status, -1 when it did not stop.
    int stop() {
        // Before the handler is in, SIGTERM would kill the process at once and the last save would
        // not run.
        if (!catches(SIGTERM)) return -1;
        signal(SIGTERM);
        return wait(20);
    }
};

// A client that sends the headers of its request a byte at a time and never ends them.
class SlowClient {
public:
    // Without a connection no thread is started, which is what connected() reports.
    explicit SlowClient(int port) : fd_(connect_to(port)) {
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            // MSG_NOSIGNAL turns a connection closed by the server into an error; without it
            // SIGPIPE would end the test program.
            if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) return;
            // A minute at most, far longer than the test waits.
            for (int i = 0; i < 600 && !done_; ++i) {
                if (::send(fd_, "a", 1, MSG_NOSIGNAL) != 1) return;
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~SlowClient() {
        // The thread must be joined before the descriptor is closed, or it could send on a number
        // already reused. In its loop it notices done_ after at most one 100 ms pause.
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return thread_.joinable(); }

private:
    int fd_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Clients that each send a request a byte at a time, from `addresses` addresses in turn
// (127.0.0.2 on), all driven by one thread: a byte to each every 200 ms, a minute at most.
class Dribblers {
public:
    Dribblers(int port, int count, int addresses,
              std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ") {
        for (int i = 0; i < count; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % addresses);
            const int fd = connect_to(port, from.c_str());
            if (fd >= 0) fds_.push_back(fd);
        }
        thread_ = std::thread([this, request = std::move(request)] {
            for (std::size_t at = 0; at < 300 && !done_; ++at) {
                for (const int fd : fds_) {
                    const char c = at < request.size() ? request[at] : 'a';
                    ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                for (int i = 0; i < 20 && !done_; ++i) std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Dribblers() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int fd : fds_) ::close(fd);
    }
    Dribblers(const Dribblers&) = delete;
    Dribblers& operator=(const Dribblers&) = delete;
    std::size_t connected() const { return fds_.size(); }
    const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Clients that ask for the boot's VCD (megabytes) with a small receive buffer and never
// read a byte of it.
std::vector<int> non_readers(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port, "127.0.1.1", 4096);
        if (fd < 0) continue;
        send_all(fd, "GET /download/boot.vcd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\n\r\n");
        fds.push_back(fd);
    }
    return fds;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Clients that dribble their requests or never read their replies hold a socket each and
// nothing else: every file of the page and the state come back at once, and the board
// still takes a command.
TEST_F(Web, ThePageLoadsAtOnceWhileHundredsOfClientsDribbleOrDoNotRead) {
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));
    const int port = server_->port();
    Dribblers crowd(port, 200, 10);
    ASSERT_EQ(crowd.connected(), 200u);
    const std::vector<int> stuck = non_readers(port, 8);
    ASSERT_EQ(stuck.size(), 8u);
    std::this_thread::sleep_for(500ms);  // every one of them taken in and mid-request
    for (const char* path : {"/", "/app.js", "/style.css", "/api/state"}) {
        SCOPED_TRACE(path);
        httplib::Client fresh("127.0.0.1", port);
        fresh.set_connection_timeout(5, 0);
        fresh.set_read_timeout(5, 0);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = fresh.Get(path);
        const double took = seconds_since(t0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(took, 1.0);
    }
    EXPECT_EQ(post("/api/power", "cycle"), 200);
    EXPECT_TRUE(wait_for("Reboot Count: 1 "));
    for (const int fd : stuck) ::close(fd);
}

// The head and the body each have a deadline of their own, counted from when the server
// waits for them: a client that dribbles is answered 408 and closed; one that says
// nothing is closed. None of them is waited for past a few seconds.
TEST_F(Web, ARequestThatDribblesOrNeverComesIsCutOff) {
    const int port = server_->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* name;
        std::string request;  // sent a byte every 200 ms
        const char* answer;   // the reply's first line; "" for a plain close
    };
    const Case cases[] = {
        {"head", "GET /api/state HTTP/1.1\r\n" + host + "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "HTTP/1.1 408"},
        {"body", "", "HTTP/1.1 408"},
        {"silent", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        std::string got;
        if (std::string(c.name) == "body") {
            // The head at once, then a 100-byte body a byte at a time.
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, "POST /api/power HTTP/1.1\r\n" + host +
                                         "Content-Length: 100\r\n\r\n"));
            std::atomic<bool> done{false};
            std::thread drip([&] {
                for (int i = 0; i < 100 && !done; ++i) {
                    ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    std::this_thread::sleep_for(200ms);
                }
            });
            got = read_to_end(fd);
            done = true;
            drip.join();
            ::close(fd);
        } else if (c.request.empty()) {
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            got = read_to_end(fd);
            ::close(fd);
        } else {
            Dribblers one(port, 1, 1, c.request);
            ASSERT_EQ(one.connected(), 1u);
            got = read_to_end(one.fds()[0]);
        }
        const double took = seconds_since(t0);
        EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
        if (*c.answer) {
            EXPECT_NE(got.find("took too long"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, "");
        }
        EXPECT_LT(took, 10.0) << "cut off within its deadline, not kept";
        EXPECT_GT(took, 3.0) << "a slow client still gets its few seconds";
    }
    EXPECT_EQ(view()["power"]["boots"], 1) << "no command went through";
}

// One address holds a bounded share of the connections: those past it are told so and
// closed at once, while other addresses are served; its share comes back as it closes.
TEST_F(Web, OneAddressHoldsAtMostItsShareOfTheConnections) {
    const int port = server_->port();
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_to(port, "127.0.0.3");
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);  // each answered by now, well before any deadline
    int refused = 0, held = 0;
    for (const int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
            ++held;
            continue;
        }
        const std::string got = read_to_end(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
        EXPECT_NE(got.find("too many connections from 127.0.0.3"), std::string::npos) << got;
        ++refused;
    }
    EXPECT_EQ(held, 32);
    EXPECT_EQ(refused, 8);
    EXPECT_FALSE(state().empty()) << "another address is served";
    for (const int fd : fds) ::close(fd);
    // Its share is back once the server has seen the closes.
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        const int fd = connect_to(port, "127.0.0.3");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /api/state HTTP/1.1\r\nHost: " + host() +
                                     "\r\nConnection: close\r\n\r\n"));
        served = read_to_end(fd).rfind("HTTP/1.1 200", 0) == 0;
        ::close(fd);
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

// A client that asks for a download and reads none of it is dropped once its reply has
// waited a few seconds: it gets only what the sockets' buffers took.
TEST_F(Web, AClientThatDoesNotReadItsReplyIsDropped) {
    ASSERT_TRUE(wait_for("Reboot Count: 0 "));
    auto whole = cli_->Get("/download/boot.vcd");
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->body.size(), 4'000'000u) << "more than the sockets can buffer";
    const std::vector<int> stuck = non_readers(server_->port(), 1);
    ASSERT_EQ(stuck.size(), 1u);
    std::this_thread::sleep_for(7s);  // past the server's deadline for a reply
    const std::string got = read_to_end(stuck[0]);
    ::close(stuck[0]);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(got.size(), whole->body.size()) << "the reply was cut, not waited on";
}

// The command itself: prints where it serves, stops on SIGTERM with status 0 and keeps the
// EEPROM, even while a client holds a connection that never finishes its request.
TEST(ServeCommand, ServesUntilSigtermAndKeepsTheEepromWhateverTheClients) {
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "a slow client" : "no client");
        EepromFile ee;
        // One boot counts the 9 up to 10, which both the last output and the file must show.
        ee.store(9);
        ServeChild child(ee.path());
        const int port = child.port();
        ASSERT_GT(port, 0) << child.text;
        EXPECT_TRUE(ServeChild::idles(port));
        std::unique_ptr<SlowClient> client;
        if (slow) {
            // Held until after the stop, so the server has to end with this connection still open.
            client = std::make_unique<SlowClient>(port);
            ASSERT_TRUE(client->connected());
        }
        EXPECT_EQ(child.stop(), 0) << child.text;
        EXPECT_NE(child.text.find("EEPROM byte 0 is 10"), std::string::npos) << child.text;
        EXPECT_EQ(file_bytes(ee.path())[0], 10);
        EXPECT_FALSE(std::filesystem::exists(ee.path() + ".lock")) << "the lock stayed";
    }
}

// SIGTERM ends serve within 2 s however many clients hold it: dribbling their requests,
// silent, not reading their replies, or watching the page.
TEST(ServeCommand, SigtermEndsServeWithinTwoSecondsWhateverItsClients) {
    EepromFile ee;
    ee.store(9);
    ServeChild child(ee.path());
    const int port = child.port();
    ASSERT_GT(port, 0) << child.text;
    EXPECT_TRUE(ServeChild::idles(port));
    Dribblers crowd(port, 200, 10);
    ASSERT_EQ(crowd.connected(), 200u);
    std::vector<int> others = non_readers(port, 8);
    for (int i = 0; i < 20; ++i) others.push_back(connect_to(port, "127.0.1.2"));
    const int page = connect_to(port);
    ASSERT_GE(page, 0);
    ASSERT_TRUE(send_all(
        page, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    char first[64];
    ASSERT_GT(::recv(page, first, sizeof first, 0), 0) << "the stream runs";
    ASSERT_TRUE(child.catches(SIGTERM));
    const auto t0 = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20), 0) << child.text;
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_NE(child.text.find("EEPROM byte 0 is 10"), std::string::npos) << child.text;
    EXPECT_EQ(file_bytes(ee.path())[0], 10);
    for (const int fd : others) ::close(fd);
    ::close(page);
}

// One GDB packet as it goes on the wire.
std::string gdb_packet(const std::string& body) {
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + body + tail;
}

// What a raw connection has received once `what` shows (reads wait 20 s at most).
std::string read_until(int fd, const std::string& what) {
    std::string got;
    char buf[4096];
    for (ssize_t n;
         got.find(what) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, std::size_t(n));
    return got;
}

// serve --gdb: GDB's clients hold neither the board's thread nor the stop. While one floods
// packets and never reads the replies, the page's commands are answered at once; the page's
// pause stops a GDB continue with the stop GDB expects; and with a continue going and a
// second connection saying nothing, SIGTERM ends serve within 2 s.
TEST(ServeCommand, GdbClientsHoldNeitherTheBoardNorTheStop) {
    EepromFile ee;
    ee.store(9);
    ServeChild child(ee.path(), {"--gdb", "0"});
    const int port = child.port();
    ASSERT_GT(port, 0) << child.text;
    ASSERT_TRUE(child.read_until("for the same board")) << child.text;
    const int gdb_port =
        std::stoi(child.text.substr(child.text.find("GDB server on 127.0.0.1:") + 24));
    EXPECT_TRUE(ServeChild::idles(port));
    httplib::Client page("127.0.0.1", port);
    page.set_read_timeout(10, 0);
    const auto answered_at_once = [&](const std::string& path, const std::string& body) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = page.Post(path, body, "text/plain");
        return r && r->status == 200 && seconds_since(t0) < 2.0;
    };
    const auto debug_state = [&](const std::string& want) {
        for (int i = 0; i < 500; ++i) {
            const auto r = page.Get("/api/state");
            if (r && r->body.find("\"state\":\"" + want + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    const int flood = connect_to(gdb_port, nullptr, 4096);
    ASSERT_GE(flood, 0);
    ASSERT_TRUE(child.read_until("GDB connected"));
    EXPECT_TRUE(debug_state("halted")) << "connecting halts the board";
    const std::string one = gdb_packet("m10000000,800");  // 4 KB a reply
    std::size_t sent = 0;
    for (int idle = 0; idle < 100 && sent < (64u << 20);) {
        const ssize_t n = ::send(flood, one.data(), one.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_LT(sent, 64u << 20) << "the server read every packet and queued every reply";
    EXPECT_TRUE(answered_at_once("/api/fault", "slow-write=1"));
    EXPECT_TRUE(answered_at_once("/api/power", "cycle"));
    EXPECT_TRUE(answered_at_once("/api/fault", "slow-write=0"));
    ::close(flood);
    ASSERT_TRUE(child.read_until("GDB disconnected")) << child.text;

    const int gdb = connect_to(gdb_port);
    ASSERT_GE(gdb, 0);
    ASSERT_TRUE(send_all(gdb, gdb_packet("c")));
    EXPECT_TRUE(debug_state("gdb")) << "GDB's continue runs the board";
    EXPECT_TRUE(answered_at_once("/api/debug", "pause"));
    EXPECT_NE(read_until(gdb, "#").find("$T02"), std::string::npos) << "stopped as by Ctrl-C";
    EXPECT_TRUE(debug_state("halted"));
    ASSERT_TRUE(send_all(gdb, "+" + gdb_packet("c")));
    EXPECT_TRUE(debug_state("gdb"));
    const int silent = connect_to(gdb_port);
    ASSERT_GE(silent, 0);

    ASSERT_TRUE(child.catches(SIGTERM));
    const auto t0 = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20), 0) << child.text;
    EXPECT_LT(seconds_since(t0), 2.0);
    const auto said = child.text.find("EEPROM byte 0 is ");
    ASSERT_NE(said, std::string::npos) << child.text;
    EXPECT_EQ(file_bytes(ee.path())[0], char(std::stoi(child.text.substr(said + 17))));
    ::close(gdb);
    ::close(silent);
}

// The last save, at the stop, fails: one line, status 2, and no byte claimed.
TEST(ServeCommand, ALastSaveThatFailsIsStatusTwo) {
    EepromFile ee;
    ee.store(9);
    ServeChild child(ee.path());
    const int port = child.port();
    ASSERT_GT(port, 0) << child.text;
    EXPECT_TRUE(ServeChild::idles(port));
    // Marks where the output so far ends, so that the checks below see just what the stop prints.
    const std::size_t served = child.text.size();
    block_saves(ee.path());
    EXPECT_EQ(child.stop(), 2) << child.text;
    const std::string last = child.text.substr(served);
    image_test::expect_one_line(last);
    EXPECT_NE(last.find("cannot write EEPROM file " + ee.path()), std::string::npos) << last;
    EXPECT_EQ(last.find("EEPROM byte 0 is"), std::string::npos) << last;
    std::filesystem::remove(ee.path());
}

// serve --scenario: the board starts from the file's set-up and plays its events at their
// instants; its EEPROM lives in memory only.
TEST(ServeCommand, AScenarioIsServedAndPlayed) {
    const std::string file = std::string(SCENARIO_DIR) + "/power-cut.toml";
    Child child({"serve", "--port", "0", "--speed", "max", "--scenario", file});
    ASSERT_TRUE(child.read_until("/ (Ctrl-C")) << child.text;
    const auto at = child.text.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << child.text;
    const int port = std::stoi(child.text.substr(at + 17));
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10, 0);
    bool counted = false;
    for (int i = 0; i < 500 && !counted; ++i) {
        auto r = cli.Get("/api/state");
        counted = r && r->body.find("Reboot Count: 5 ") != std::string::npos &&
                  r->body.find("\"boots\":2,") != std::string::npos;
        if (!counted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(counted) << "cut 20 ms in and on again: count 5 on the second boot";
    ASSERT_TRUE(child.catches(SIGTERM));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20), 0) << child.text;
    EXPECT_NE(child.text.find("EEPROM byte 0 is 5"), std::string::npos) << child.text;
}

TEST(ServeCommand, BadArgumentsABusyPortOrAHeldEepromAreStatusTwo) {
    httplib::Server busy;
    const int port = busy.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    EepromFile ee, held;
    const emu::EepromFile holder(held.path());  // another board has this one
    struct Case {
        std::string args;
        std::string says;
    };
    const Case cases[] = {
        {"--port " + std::to_string(port) + " --eeprom " + ee.path(),
         "cannot listen on 127.0.0.1 port " + std::to_string(port) + ": Address already in use"},
        {"--port 0 --eeprom " + held.path(), "in use by another board"},
        {"--port 0 --gdb " + std::to_string(port) + " --eeprom " + ee.path(),
         "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
        {"--port 70000 --eeprom " + ee.path(), "--port"},
        {"--port x --eeprom " + ee.path(), "--port"},
        {"--speed 3 --eeprom " + ee.path(), "--speed"},
        {"--host '' --eeprom " + ee.path(), "--host"},
        {"--limit 5 --eeprom " + ee.path(), "--limit"},  // a page's board runs until stopped
        {"--scenario " SCENARIO_DIR "/power-cut.toml",
         "--scenario sets the image, the EEPROM and the faults itself: leave out image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string cmd =
            "timeout 30 " + std::string(VBOARD) + " serve " + FIRMWARE_ELF + " " + c.args + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        const int status = ::pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), 2) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        image_test::expect_one_line(out);
    }
}

}  // namespace

// vboard serve: the board on a web page. One board thread owns the Session and runs it in
// short slices of simulated time, paced to the wall clock; the HTTP server's workers hand
// it commands through a queue and read what it last published.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/session/scenario.hpp"
#include "vboard/session/session.hpp"

namespace emu::web {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8343;   // 0: any free port
    double speed = 1;  // simulated seconds per wall second; 0 as fast as it goes
    // Names a browser may use for this server besides its address (a Host or Origin that
    // names anything else is refused, against DNS rebinding).
    std::vector<std::string> allow_hosts;
    // serve --scenario: the board starts from its EEPROM and faults and plays its events
    // as it reaches their instants (its image and pace are the caller's to take).
    std::optional<Scenario> scenario;
    // Set: the GDB server on this port of 127.0.0.1 (0: any free one), on the same board.
    std::optional<int> gdb_port;
};

// A name --allow-host takes: letters, digits, '-' and '.', not empty.
bool host_name_ok(const std::string& name);

// The speeds the page and --speed take: a factor of real time from kSlowestSpeed to 1 in
// plain decimals ("1" real time, "0.1" ten times slower), or "max", as fast as it goes
// (0). Faster than real time but paced is not offered: a board that is watched runs at its
// own pace or slower, and one that is not is best run flat out. Empty for any other word.
inline constexpr double kSlowestSpeed = 0.001;
inline constexpr const char* kSpeedHelp =
    "takes a factor from 0.001 to 1 (1 real time, 0.1 ten times slower) or max";
std::optional<double> speed_named(const std::string& word);

// One board behind one HTTP server. start() binds and powers the board on; the board and
// its server run on their own threads until stop() (or the destructor), which powers the
// board off and keeps its EEPROM, then closes every connection where it stands: no client
// can hold the stop up. The EEPROM file named in `boot` is opened and locked by the
// constructor (EepromFileError when it cannot be).
class Server {
public:
    Server(const Image& image, BootOptions boot, ServeOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // False (and a line on stderr) when the address cannot be bound.
    bool start();
    int port() const;      // the bound port, after start()
    int gdb_port() const;  // the GDB server's, after start(); 0 without one
    void stop();
    // The EEPROM as it stands (for the closing line).
    std::array<std::uint8_t, 256> eeprom();
    // Why the EEPROM file does not hold the EEPROM (after stop(), its last save); empty
    // when it does. A failed save is tried again at the next save point.
    std::string save_error();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu::web

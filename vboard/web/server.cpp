#include "vboard/web/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "sim/board.hpp"
#include "sim/hex.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/gdb/server.hpp"
#include "vboard/gdb/target.hpp"
#include "vboard/views/bus_decode.hpp"
#include "vboard/views/display.hpp"
#include "vboard/web/http.hpp"
#include "vboard/web/page.hpp"

namespace emu::web {

namespace {

using WallClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The board runs at most one slice ahead of the wall clock.
constexpr sim::Cycles kSlice = 2 * sim::kCyclesPerMs;
// Further behind than this (the simulator slower than the pace asked for), the lag is
// forgiven rather than made up later at full speed.
constexpr auto kMaxLag = 200ms;
constexpr auto kPublishEvery = 30ms;
constexpr auto kSendEvery = 50ms;       // a stream's fastest update
constexpr auto kTimeOnlyEvery = 250ms;  // when only the clocks moved
constexpr auto kReplyWithin = 10s;      // a command the board thread has not run by then
constexpr auto kSaveRetryEvery = 1s;    // a failed save, tried again while it keeps failing
constexpr std::size_t kMaxBody = 1024;  // the largest upload is the EEPROM's 256 bytes
constexpr std::size_t kMaxScenario = 64 * 1024;  // but for a scenario
constexpr int kMaxStreams = 8;
constexpr int kThreads = kMaxStreams + 8;  // streams hold a thread each
constexpr int kPngScale = 4;
constexpr sim::Cycles kLedWindow = 500 * sim::kCyclesPerMs;  // the LED edges each view carries
constexpr std::size_t kLedEdges = 64;
constexpr std::size_t kLedHistory = 10'000;  // LED changes kept: a few hundred blink periods
// A boot records a few hundred thousand changes; the cap bounds a board left blinking
// (24 bytes a change).
constexpr std::size_t kVcdLimit = 1'000'000;
// A boot's decoded transactions: some 18 000 (mostly LCD bytes); the cap bounds a firmware
// that kept writing (about 80 bytes a transaction).
constexpr std::size_t kBusLimit = 200'000;
constexpr std::size_t kBusReply = 5000;  // transactions one /api/bus reply carries at most
// The debugger's snapshots of one power-up (reverse steps, monitor goto): what GDB's runs
// record, thinned within this.
constexpr std::size_t kHistoryMb = 16;
// A page's board runs until stopped: no run's end (idle, blinks, a time limit) stops it
// for GDB either.
constexpr double kNoTimeLimitMs = 1e12;

struct Reply {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string filename;  // set: a download
};

Reply text(int status, const std::string& line) {
    return {status, "text/plain; charset=utf-8", line + "\n", {}};
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The view's parts keep their fields in the order they are set, as the page has always
// been sent them.
using Json = nlohmann::ordered_json;

// Text that is not UTF-8 (a file name in an error, say) goes out with U+FFFD in place of
// its bad bytes rather than failing the whole view.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
}

double cycles_to_ms(sim::Cycles c) { return double(c) / double(sim::kCyclesPerMs); }

// Times go to the page in milliseconds to the microsecond: the rounded value prints as
// its few digits (77.441, not 77.44100000000001).
double ms_value(double ms) { return std::round(ms * 1000) / 1000; }

double ms_between(WallClock::time_point a, WallClock::time_point b) {
    return ms_value(std::chrono::duration<double, std::milli>(b - a).count());
}

// What the board thread last published: one JSON object, a member for each part of the
// view. The streams send a part again only when it changed.
using View = Json;

// The fault switches' names and labels, in their order: the page builds its controls
// from these. They never change, so a stream sends them once.
Json fault_table() {
    Json rows = Json::array();
    for (const FaultSwitch& sw : fault_switches()) {
        rows.push_back({{"name", std::string(sw.name)}, {"label", std::string(sw.label)}});
    }
    return rows;
}

// Form bodies of a few plain words: "name=value&name=value". Anything else is refused
// whole rather than guessed at.
std::optional<std::map<std::string, std::string>> parse_form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::string s = body;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty()) return std::nullopt;
    std::size_t at = 0;
    while (at <= s.size()) {
        const std::size_t end = std::min(s.find('&', at), s.size());
        const std::string item = s.substr(at, end - at);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        const std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        for (const char c : item) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '=') {
                return std::nullopt;
            }
        }
        if (v.find('=') != std::string::npos || out.count(k)) return std::nullopt;
        out[k] = v;
        at = end + 1;
    }
    return out;
}

// 0..max in decimal or 0x hex.
std::optional<unsigned> parse_uint(const std::string& s, unsigned max) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    const bool is_hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    unsigned long v = 0;
    for (std::size_t i = is_hex ? 2 : 0; i < s.size(); ++i) {
        const int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                      : is_hex && std::isxdigit(static_cast<unsigned char>(s[i]))
                          ? std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10
                          : -1;
        if (d < 0) return std::nullopt;
        v = v * (is_hex ? 16 : 10) + unsigned(d);
        if (v > max) return std::nullopt;
    }
    return unsigned(v);
}

class Bench;
Reply power_command(Bench& b, const std::string& what);

// The board thread and what it shares with the HTTP threads.
class Bench {
public:
    Bench(const Image& image, BootOptions boot, double speed, const std::optional<Scenario>& sc)
        : image_(image),
          session_(image_, std::move(boot)),
          speed_(speed),
          saved_(session_.eeprom()) {
        if (!sc) return;
        session_.set_eeprom(sc->eeprom);
        session_.set_faults(sc->faults);
        play_.assign(sc->events.begin(), sc->events.end());
    }
    ~Bench() { stop(); }

    // The first view is out before any request can come: a state asked for at once is
    // whole, never an empty object. With a GDB port, std::runtime_error when it cannot
    // be listened on.
    void start(std::optional<int> gdb_port) {
        power_on();
        if (gdb_port) gdb_ = std::make_unique<gdb::Server>(*target_, *gdb_port);
        publish();
        thread_ = std::thread([this] { loop(); });
    }
    int gdb_port() const { return gdb_ ? gdb_->port() : 0; }
    void stop() {
        {
            std::lock_guard lk(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        view_cv_.notify_all();
        if (gdb_) gdb_->wake();
        if (thread_.joinable()) thread_.join();
    }
    bool stopping() {
        std::lock_guard lk(m_);
        return stopping_;
    }

    // Runs fn on the board thread between two slices, at one instant of simulated time.
    // A live one may also run while GDB runs the board (it neither powers nor moves it);
    // any other stops GDB's run first, as Ctrl-C would.
    Reply call(std::function<Reply(Bench&)> fn, bool live = false) {
        auto task = std::make_shared<Task>();
        task->fn = std::move(fn);
        task->live = live;
        auto done = task->done.get_future();
        {
            std::lock_guard lk(m_);
            if (stopping_) return text(503, "the board is shutting down");
            tasks_.push_back(task);
        }
        cv_.notify_all();
        if (gdb_) gdb_->wake();
        if (done.wait_for(kReplyWithin) != std::future_status::ready) {
            return text(503, "the board did not take the command in time");
        }
        return done.get();
    }

    // The newest view; waits up to `wait` for one newer than `seen`.
    std::pair<std::uint64_t, View> view(std::uint64_t seen, std::chrono::milliseconds wait) {
        std::unique_lock lk(m_);
        view_cv_.wait_for(lk, wait, [&] { return stopping_ || version_ != seen; });
        return {version_, view_};
    }

    // For commands, on the board thread.
    Session& session() { return session_; }
    // Through the debugger's face of the board, so that its breakpoints and history
    // follow each power-up. A debugger that has the board halted gets it back halted at
    // the reset handler; else it runs.
    void power_on() {
        if (target_) {
            target_->reset();
        } else {
            target_ = std::make_unique<gdb::Target>(session_, image_);
        }
        log_.powered_on(session_);
        powered_up();
        if (gdb_ && gdb_->connected() && mode_ == Mode::Halted) {
            halt("halted at the reset handler");
        } else {
            mode_ = Mode::Running;
        }
    }
    bool power_off(bool cut) {
        session_.power_off(cut);
        return save();
    }
    // The debugger's controls on the page, the board on.
    enum class Mode { Running, Halted, ToLcdByte };
    Mode mode() const { return mode_; }
    void halt(std::string why) {
        mode_ = Mode::Halted;
        why_ = std::move(why);
    }
    // Runs on from a halt (over a breakpoint at the PC), at the page's pace from now.
    void run(Mode m) {
        Machine& core = session_.machine();
        if (mode_ == Mode::Halted) core.resume();
        core.set_fast_forward(session_.options().fast_forward && !target_->has_points());
        if (m == Mode::ToLcdByte) lcd_from_ = session_.board().lcd.taken();
        mode_ = m;
        why_.clear();
        reanchor();
    }
    gdb::Target& target() { return *target_; }

    void set_speed(double s) {
        speed_ = s;
        reanchor();
    }
    // False when the file could not be written: it is then not taken as holding the
    // bytes, and the save is tried again until it is.
    bool save() {
        const auto ee = session_.eeprom();
        try {
            session_.save_eeprom();
        } catch (const std::exception& e) {
            // Said as saves start failing, not at every retry; the last one, at stop, is
            // the caller's to tell.
            if (save_error_.empty() && !stopping()) std::fprintf(stderr, "vboard: %s\n", e.what());
            save_error_ = e.what();
            retry_at_ = WallClock::now() + kSaveRetryEvery;
            return false;
        }
        saved_ = ee;
        save_error_.clear();
        return true;
    }
    // Why the file does not hold the EEPROM; empty when it does.
    const std::string& save_error() const { return save_error_; }
    // New EEPROM contents, as a programmer writes them: only while the board is off, and
    // only if the file takes them too (else the EEPROM keeps what it had).
    enum class Stored { Done, Running, NotSaved };
    Stored store(const std::array<std::uint8_t, 256>& ee) {
        const auto before = session_.eeprom();
        if (!session_.set_eeprom(ee)) return Stored::Running;
        // A scenario cannot say what was edited while off: the log begins again.
        if (save()) {
            log_.restart();
            return Stored::Done;
        }
        session_.set_eeprom(before);
        return Stored::NotSaved;
    }

    // What the page's "save as a scenario" writes: what was done since the log began.
    ScenarioLog& log() { return log_; }
    double speed() const { return speed_; }
    // A scenario's set-up now (the board powered off and on again), its events to come.
    // False when the EEPROM file does not take its EEPROM.
    bool load(const Scenario& sc) {
        power_off(false);
        if (store(sc.eeprom) == Stored::NotSaved) return false;
        session_.set_faults(sc.faults);
        if (sc.speed) set_speed(*sc.speed);
        play_.assign(sc.events.begin(), sc.events.end());
        log_.restart();
        power_on();
        return true;
    }

private:
    struct Task {
        std::function<Reply(Bench&)> fn;
        std::promise<Reply> done;
        bool live = false;
    };

    // A scenario's events whose instant has come: at their time since this power-up, at
    // once while the board is off or stopped by a core fault (time stands still then).
    void play_due() {
        while (!play_.empty()) {
            const ScenarioEvent& e = play_.front();
            const bool due = !session_.powered() || session_.fault() || !e.at_ms ||
                             session_.now() >= next_event();
            if (!due) return;
            const ScenarioEvent now = e;
            play_.pop_front();
            if (!now.power.empty()) {
                power_command(*this, now.power);
            } else {
                log_.record(session_, now);
                apply(session_, now);
            }
        }
    }
    sim::Cycles next_event() const {
        if (play_.empty() || !play_.front().at_ms) return std::numeric_limits<sim::Cycles>::max();
        return sim::Cycles(std::llround(*play_.front().at_ms * double(sim::kCyclesPerMs)));
    }

    // What every power-up needs, whoever powered it (the page, or GDB's reset).
    void powered_up() {
        session_.board().led.keep_last(kLedHistory);
        // Stopped right after the byte, not where the run's next look would come.
        session_.board().lcd.on_taken([this] {
            if (mode_ == Mode::ToLcdByte) session_.machine().pause_soon();
        });
        boot_wall_ = WallClock::now();
        boots_seen_ = session_.boots();
        reanchor();
    }

    void reanchor() {
        anchor_wall_ = WallClock::now();
        anchor_sim_ = session_.now();
    }

    void loop() {
        if (gdb_) {
            // GDB's server is the loop: the board's own work is done between its packets
            // and, while GDB runs the board, at each of its looks for Ctrl-C.
            gdb::Server::Hooks hooks;
            hooks.between = [this] {
                return int(std::chrono::ceil<std::chrono::milliseconds>(turn()).count());
            };
            hooks.running = [this] { return gdb_running(); };
            hooks.connected = [this] {
                halt("GDB connected");
                publish();
            };
            gdb_->set_hooks(std::move(hooks));
            while (!stopping()) {
                if (gdb_->serve([this] { return stopping(); }) == gdb::Server::End::Detached &&
                    session_.powered()) {
                    if (mode_ == Mode::Halted) run(Mode::Running);
                    publish();
                }
            }
        } else {
            while (!stopping()) {
                const auto wait = turn();
                if (wait > WallClock::duration::zero()) {
                    std::unique_lock lk(m_);
                    cv_.wait_for(lk, wait, [&] { return stopping_ || !tasks_.empty(); });
                }
            }
        }
        std::deque<std::shared_ptr<Task>> left;
        {
            std::lock_guard lk(m_);
            left.swap(tasks_);
        }
        for (auto& t : left) t->done.set_value(text(503, "the board is shutting down"));
        power_off(false);
    }

    // The tasks waiting (only the live ones when `live`), run in order; false when a task
    // that is not live is left waiting.
    bool run_tasks(bool live) {
        std::deque<std::shared_ptr<Task>> tasks;
        bool left = false;
        {
            std::lock_guard lk(m_);
            if (!live) {
                tasks.swap(tasks_);
            } else {
                for (auto it = tasks_.begin(); it != tasks_.end();) {
                    if ((*it)->live) {
                        tasks.push_back(*it);
                        it = tasks_.erase(it);
                    } else {
                        left = true;
                        ++it;
                    }
                }
            }
        }
        std::vector<Reply> replies;
        for (auto& t : tasks) {
            try {
                replies.push_back(t->fn(*this));
            } catch (const std::exception& e) {
                replies.push_back(text(500, e.what()));
            }
        }
        // A command's effect is in the view before its reply goes out.
        if (!tasks.empty()) {
            publish();
            last_publish_ = WallClock::now();
        }
        for (std::size_t i = 0; i < tasks.size(); ++i)
            tasks[i]->done.set_value(std::move(replies[i]));
        return !left;
    }

    // One turn of the board thread: GDB's moves taken in, the commands, a slice of time,
    // the view; how long to wait before the next.
    WallClock::duration turn() {
        followed_gdb();
        run_tasks(false);
        const auto wait = advance();
        if (!save_error_.empty() && WallClock::now() >= retry_at_) save();
        if (WallClock::now() - last_publish_ >= kPublishEvery) {
            publish();
            last_publish_ = WallClock::now();
        }
        return wait;
    }

    // GDB moved the board (a run, a step, a reset, a kill): the page shows it halted
    // where GDB left it.
    void followed_gdb() {
        if (session_.boots() != boots_seen_) powered_up();
        if (!std::exchange(gdb_ran_, false)) return;
        const gdb::Stop& st = target_->last_stop();
        const std::uint32_t pc = session_.powered() ? session_.machine().pc() : 0;
        switch (st.kind) {
            case gdb::Stop::Kind::Step:
                halt("GDB stepped");
                break;
            case gdb::Stop::Kind::Breakpoint:
                halt("GDB: a breakpoint at " + sim::hex(pc));
                break;
            case gdb::Stop::Kind::Watch:
                halt("GDB: a watchpoint on " + sim::hex(st.data_addr));
                break;
            case gdb::Stop::Kind::Interrupt:
                halt("GDB interrupted it");
                break;
            default:
                halt("GDB: " + (st.message.empty() ? std::string("halted") : st.message));
                break;
        }
        publish();
        last_publish_ = WallClock::now();
    }

    // While GDB runs the board: paced as the page's own run, the live commands taken,
    // the view kept up; -1 when a command waits that needs the board stopped.
    int gdb_running() {
        if (!gdb_ran_) {
            gdb_ran_ = true;
            reanchor();
        }
        if (stopping() || !run_tasks(true)) return -1;
        if (WallClock::now() - last_publish_ >= kPublishEvery) {
            publish();
            last_publish_ = WallClock::now();
        }
        if (speed_ <= 0 || !session_.powered()) return 0;
        const auto wait = paced_wait();
        return int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }

    // How long the board is ahead of the pace asked for (zero: behind or on time).
    WallClock::duration paced_wait() {
        const auto due =
            anchor_wall_ +
            std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(
                double(session_.now() - anchor_sim_) / (speed_ * double(sim::kCoreHz))));
        const auto wall = WallClock::now();
        if (due > wall) return std::min<WallClock::duration>(due - wall, 50ms);
        if (wall - due > kMaxLag) reanchor();
        return WallClock::duration::zero();
    }

    // One slice of simulated time, or how long to wait before the next.
    WallClock::duration advance() {
        Session& s = session_;
        play_due();
        if (!s.powered() || s.fault()) return 20ms;
        if (mode_ == Mode::Halted) return 50ms;
        const sim::Cycles now = s.now();
        if (speed_ > 0) {
            if (const auto wait = paced_wait(); wait > WallClock::duration::zero()) return wait;
        }
        // --power-cut: power goes at that instant of every boot.
        const auto cut = s.faults().power_cut_us;
        const sim::Cycles cut_at =
            cut ? *cut * sim::kCyclesPerUs : std::numeric_limits<sim::Cycles>::max();
        const sim::St7565& lcd = s.board().lcd;
        s.run_until(std::min({now + kSlice, cut_at, next_event()}),
                    [&] { return mode_ == Mode::ToLcdByte && lcd.taken() != lcd_from_; });
        // GDB's breakpoints and watchpoints stop the page's run too.
        const Machine::DebugStop& d = s.machine().debug_stop();
        if (d.why == Machine::DebugStop::Why::Breakpoint) {
            halt("a breakpoint at " + sim::hex(s.machine().pc()));
        } else if (d.why == Machine::DebugStop::Why::Watch) {
            halt("a watchpoint on " + sim::hex(d.data_addr));
        } else if (mode_ == Mode::ToLcdByte && lcd.taken() != lcd_from_) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "the LCD took %s byte 0x%02X",
                          lcd.last().data ? "data" : "a command", lcd.last().value);
            halt(buf);
        }
        if (s.now() >= cut_at) {
            ScenarioEvent e;
            e.power = "cut";
            log_.record(s, e);
            power_off(true);
            return WallClock::duration::zero();
        }
        // What the EEPROM committed goes to the file as soon as its write cycle ends.
        const sim::Eeprom& ee = s.board().eeprom;
        if (!ee.busy() && ee.contents() != saved_ && save_error_.empty()) save();
        return WallClock::duration::zero();
    }

    void publish() {
        const bool on = session_.powered();
        const Picture p = Picture::of(session_.board().lcd);
        read_result(p, on);
        View v = View::object();
        v["time"] = time_part();
        v["speed"] = speed_;
        v["power"] = power_part();
        v["fault_switches"] = fault_table_;
        v["faults"] = faults_part();
        v["text"] = on ? text_ : Json();
        v["led"] = led_part(on);
        const bool visible = on && session_.board().lcd.visible();
        v["lcd"] = {{"visible", visible}};
        v["bus"] = bus_part();
        // Each band of eight rows as the controller holds it: one byte a column, bit 0 on top.
        for (int band = 0; band < kLcdHeight / 8; ++band) {
            std::uint8_t cols[kLcdWidth];
            for (int x = 0; x < kLcdWidth; ++x) {
                std::uint8_t c = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    if (visible && p.on(x, 8 * band + bit)) c |= std::uint8_t(1u << bit);
                }
                cols[x] = c;
            }
            v["band" + std::to_string(band)] = hex(cols, kLcdWidth);
        }
        const auto ee = session_.eeprom();
        v["eeprom"] = hex(ee.data(), ee.size());
        v["file"] = {{"saved", save_error_.empty()},
                     {"error", save_error_.empty() ? Json() : Json(save_error_)}};
        v["debug"] = debug_part(on);
        {
            std::lock_guard lk(m_);
            view_ = std::move(v);
            ++version_;
        }
        view_cv_.notify_all();
    }

    Json time_part() const {
        const auto wall = WallClock::now();
        return {{"sim_ms", ms_value(cycles_to_ms(session_.now()))},
                {"wall_ms", ms_between(started_, wall)},
                {"boot_wall_ms", ms_between(boot_wall_, wall)}};
    }

    Json power_part() {
        const bool on = session_.powered();
        Machine& m = session_.machine();
        const auto idle = m.first_parked();
        return {{"on", on},
                {"boots", session_.boots()},
                {"idle", on && m.parked()},
                {"idle_ms", idle ? Json(ms_value(cycles_to_ms(*idle))) : Json()},
                {"fault", or_null(session_.fault())}};
    }

    // How far this boot's decoded bus has got: the page asks /api/bus for what it lacks.
    Json bus_part() const {
        const BusRecord* r = session_.bus();
        return {{"boot", session_.boots()},
                {"transactions", r ? r->transactions().size() : 0},
                {"dropped", r ? r->dropped() : 0}};
    }

    // Where the board stands for a debugger: the PC, the count and the time exactly as
    // `monitor time` gives them, while halted (running, they would change every view).
    Json debug_part(bool on) {
        const char* state = gdb_ran_                   ? "gdb"
                            : mode_ == Mode::Halted    ? "halted"
                            : mode_ == Mode::ToLcdByte ? "lcd-byte"
                                                       : "running";
        Json d = {{"state", state},
                  {"why", why_.empty() || mode_ != Mode::Halted ? Json() : Json(why_)},
                  {"gdb", gdb_ ? Json(gdb_->connected()) : Json()}};
        const bool halted = on && mode_ == Mode::Halted && !gdb_ran_;
        Machine& m = session_.machine();
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.6f", cycles_to_ms(session_.now()));
        d["pc"] = halted ? Json(sim::hex(m.pc())) : Json();
        d["instructions"] = halted ? Json(m.instructions()) : Json();
        d["time_ms"] = halted ? Json(ms) : Json();
        const sim::St7565& lcd = session_.board().lcd;
        d["lcd_bytes"] = on ? Json(lcd.taken()) : Json();
        return d;
    }

    Json faults_part() const {
        Json f = Json::object();
        for (const FaultSwitch& sw : fault_switches()) {
            f[std::string(sw.name)] = sw.on(session_.faults());
        }
        return f;
    }

    // The picture read back as text and the LED's blinks decoded: a BootResult reads the
    // whole board, so it is taken again only when the picture, the LED or the power
    // changed.
    void read_result(const Picture& p, bool on) {
        const auto& led = session_.board().led.timeline();
        // The timeline is trimmed as it grows: its last change is what tells a new one.
        const sim::Cycles led_last = led.empty() ? 0 : led.back().time + 1;
        if (have_result_ && p == picture_ && led_last == led_last_ && on == was_on_) return;
        const BootResult r = session_.snapshot_result();
        picture_ = p;
        led_last_ = led_last;
        was_on_ = on;
        have_result_ = true;
        text_ = Json();
        if (r.text) {
            Json rows = Json::array();
            for (int row = 0; row < kTextRows; ++row) rows.push_back(r.text->row(row));
            const auto& cursor = r.text->cursor;
            text_ = {{"rows", std::move(rows)},
                     {"cursor", cursor ? Json::array({cursor->first, cursor->second}) : Json()}};
        }
        led_changes_ = led.size();
        led_code_ = r.blinks.code;
        led_blinks_ = led.empty() ? "" : r.blinks.describe();
    }

    Json led_part(bool on) {
        const sim::Board& b = session_.board();
        const auto& led = b.led.timeline();
        // The latest edges with their times, so the page can replay pulses shorter than
        // its updates come.
        Json edges = Json::array();
        const sim::Cycles now = session_.now();
        const sim::Cycles since = now > kLedWindow ? now - kLedWindow : 0;
        for (std::size_t i = led.size() > kLedEdges ? led.size() - kLedEdges : 0;
             on && i < led.size(); ++i) {
            if (led[i].time < since) continue;
            edges.push_back({ms_value(cycles_to_ms(led[i].time)), led[i].lit ? 1 : 0});
        }
        return {{"lit", on && b.led.lit()},
                {"changes", led_changes_},
                {"code", or_null(led_code_)},
                {"blinks", led_blinks_},
                {"edges", std::move(edges)}};
    }

    // The board thread's own.
    Image image_;  // the session's; a debugger's load rewrites it
    Session session_;
    ScenarioLog log_;
    std::deque<ScenarioEvent> play_;  // a scenario's events still to come
    double speed_;
    WallClock::time_point started_ = WallClock::now();
    WallClock::time_point boot_wall_ = started_;
    WallClock::time_point anchor_wall_ = started_;
    sim::Cycles anchor_sim_ = 0;
    std::array<std::uint8_t, 256> saved_{};  // what the file holds
    std::string save_error_;                 // the last save's failure
    WallClock::time_point retry_at_{};
    const Json fault_table_ = fault_table();
    bool have_result_ = false;
    bool was_on_ = false;
    Picture picture_;
    sim::Cycles led_last_ = 0;
    Json text_;
    std::size_t led_changes_ = 0;
    std::optional<int> led_code_;
    std::string led_blinks_;
    std::unique_ptr<gdb::Target> target_;  // the board as a debugger sees it
    Mode mode_ = Mode::Running;
    std::string why_;             // why halted
    std::uint64_t lcd_from_ = 0;  // Mode::ToLcdByte: the LCD's count when it started
    bool gdb_ran_ = false;        // GDB runs the board, or ran it since the last turn
    int boots_seen_ = 0;
    WallClock::time_point last_publish_ = WallClock::now();
    std::unique_ptr<gdb::Server> gdb_;  // set before the thread starts, kept until it ends

    // Shared, under m_.
    std::mutex m_;
    std::condition_variable cv_;       // a task for the board thread, or stop
    std::condition_variable view_cv_;  // a new view, or stop
    std::deque<std::shared_ptr<Task>> tasks_;
    bool stopping_ = false;
    std::uint64_t version_ = 0;
    View view_ = View::object();
    std::thread thread_;
};

std::string lower_case(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool is_wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// An address literal names one machine whatever a DNS server says, so it cannot be
// rebound; "localhost" resolves locally.
bool is_ip_literal(const std::string& h) {
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        return h.find_first_not_of("0123456789abcdefABCDEF:.", 1) == h.size() - 1;
    }
    int dots = 0;
    for (const char c : h) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

// Whether a Host header (name:port) is one a browser uses for this server. A page that
// reached it under any other name (DNS rebinding) is refused.
bool host_allowed(const ServeOptions& o, int port, const std::string& header) {
    const std::string& served = o.host;
    const std::string p = ":" + std::to_string(port);
    if (header.size() <= p.size() || header.compare(header.size() - p.size(), p.size(), p) != 0) {
        return false;
    }
    const std::string name = header.substr(0, header.size() - p.size());
    for (const std::string& allowed : o.allow_hosts) {
        if (lower_case(name) == lower_case(allowed)) return true;
    }
    if (is_wildcard(served)) return name == "localhost" || is_ip_literal(name);
    const std::string own = served.find(':') != std::string::npos ? "[" + served + "]" : served;
    if (name == own) return true;
    return is_loopback(served) && (name == "localhost" || name == "127.0.0.1" || name == "[::1]");
}

// Moved, not copied: a download's body is a few MB.
http::Response send(Reply r) {
    http::Response res;
    res.status = r.status;
    res.type = std::move(r.type);
    res.body = std::move(r.body);
    if (!r.filename.empty()) {
        res.headers.emplace_back("Content-Disposition",
                                 "attachment; filename=\"" + r.filename + "\"");
    }
    return res;
}

Json bus_item(const BusTransaction::Item& i) {
    using K = BusTransaction::Item::Kind;
    static const char* const kinds[] = {"start", "repeated-start", "address", "data", "stop"};
    Json j = {{"kind", kinds[int(i.kind)]}, {"time", i.time}, {"end", i.end}};
    if (i.kind == K::Address || i.kind == K::Data) {
        j["value"] = i.value;
        j["ack"] = i.ack;
        j["ack_time"] = i.ack_time;
    }
    if (i.broken) j["broken"] = true;
    return j;
}

// An I2C transfer with its parts, as the bus decoder and the timeline name them; an LCD
// byte in short (there are thousands a boot).
Json bus_json(const Session& s, std::size_t from) {
    const BusRecord* r = s.bus();
    const std::size_t total = r ? r->transactions().size() : 0;
    const std::size_t begin = std::min(from, total);
    const std::size_t end = std::min(total, begin + kBusReply);
    Json list = Json::array();
    for (std::size_t k = begin; k < end; ++k) {
        const BusTransaction& t = r->transactions()[k];
        if (t.bus == BusTransaction::Bus::Lcd) {
            list.push_back({{"bus", "lcd"},
                            {"time", t.time},
                            {"end", t.end},
                            {"command", t.command},
                            {"byte", t.byte}});
            continue;
        }
        Json items = Json::array();
        for (const BusTransaction::Item& i : t.items) items.push_back(bus_item(i));
        list.push_back({{"bus", "i2c"},
                        {"time", t.time},
                        {"end", t.end},
                        {"name", t.name()},
                        {"bytes", t.bytes()},
                        {"items", std::move(items)}});
    }
    return {{"boot", s.boots()},
            {"from", begin},
            {"to", end},
            {"total", total},
            {"dropped", r ? r->dropped() : 0},
            {"transactions", std::move(list)}};
}

Reply power_command(Bench& b, const std::string& what) {
    Session& s = b.session();
    bool saved = true;
    const bool changes = what == "cycle" || (what == "on") != s.powered();
    if (changes) {
        ScenarioEvent e;
        e.power = what;
        b.log().record(s, e);
    }
    if (what == "on") {
        if (!s.powered()) b.power_on();
    } else if (what == "off") {
        saved = b.power_off(false);
    } else if (what == "cut") {
        saved = b.power_off(true);
    } else if (what == "cycle") {
        if (s.powered()) saved = b.power_off(false);
        b.power_on();
    }
    const std::string now = s.powered() ? "on" : "off";
    if (!saved) return text(500, now + ", but " + b.save_error());
    return text(200, now);
}

Reply debug_command(Bench& b, const std::string& what) {
    Session& s = b.session();
    if (!s.powered()) return text(409, "the board is off");
    Machine& m = s.machine();
    if (what == "pause") {
        if (b.mode() != Bench::Mode::Halted) b.halt("paused");
    } else if (what == "step") {
        if (b.mode() != Bench::Mode::Halted) return text(409, "the board runs: pause it first");
        const gdb::Stop st = b.target().resume(true, {});
        b.halt(st.kind == gdb::Stop::Kind::Step ? "one instruction" : st.message);
    } else if (what == "lcd-byte") {
        if (s.fault()) return text(409, "the core has faulted: " + *s.fault());
        b.run(Bench::Mode::ToLcdByte);
        return text(200, "running to the LCD's next byte");
    } else {
        if (s.fault()) return text(409, "the core has faulted: " + *s.fault());
        b.run(Bench::Mode::Running);
        return text(200, "running");
    }
    return text(200, "halted at " + sim::hex(m.pc()) + " after " +
                         std::to_string(m.instructions()) + " instructions");
}

std::string body_word(const std::string& body) {
    std::string s = body;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

using Handle = std::function<http::Response(const http::Request&)>;
struct Route {
    bool quick = false;  // answered on the server's loop: no board command, no wait
    Handle handle;
};

// Each (method, path) the server answers, and how.
std::map<std::pair<std::string, std::string>, Route> routes(
    Bench& bench, const std::shared_ptr<std::atomic<int>>& streams) {
    std::map<std::pair<std::string, std::string>, Route> r;
    for (std::size_t i = 0; i < kPageFileCount; ++i) {
        const PageFile& f = kPageFiles[i];
        const Route page{true, [&f](const http::Request&) {
                             http::Response res;
                             res.type = f.type;
                             res.body.assign(reinterpret_cast<const char*>(f.data), f.size);
                             return res;
                         }};
        r[{"GET", f.path}] = page;
        if (std::string(f.path) == "/index.html") r[{"GET", "/"}] = page;
    }

    r[{"GET", "/api/state"}] = {true, [&bench](const http::Request&) {
                                    http::Response res;
                                    res.type = "application/json";
                                    res.body = dump(bench.view(0, 0ms).second);
                                    return res;
                                }};

    // Server-Sent Events: the whole view first, then only the parts that changed. The
    // server's loop asks for the next event on its own beat.
    r[{"GET", "/api/events"}].quick = true;
    r[{"GET", "/api/events"}].handle = [&bench, streams](const http::Request&) {
        if (streams->fetch_add(1) >= kMaxStreams) {
            --*streams;
            return send(text(503, "too many pages open on this board"));
        }
        struct Stream {
            explicit Stream(std::shared_ptr<std::atomic<int>> n) : count(std::move(n)) {}
            ~Stream() { --*count; }
            Stream(const Stream&) = delete;
            Stream& operator=(const Stream&) = delete;
            std::shared_ptr<std::atomic<int>> count;
            std::uint64_t seen = 0;
            View sent = View::object();
            WallClock::time_point last{};
        };
        auto st = std::make_shared<Stream>(streams);
        http::Response res;
        res.type = "text/event-stream";
        res.stream = [&bench, st]() -> std::optional<std::string> {
            if (bench.stopping()) return std::nullopt;
            const auto now = WallClock::now();
            if (now - st->last < kSendEvery) return std::string();
            auto [version, v] = bench.view(st->seen, 0ms);
            if (version == st->seen) return std::string();
            Json diff = Json::object();
            bool only_time = true;
            for (const auto& [k, val] : v.items()) {
                const auto it = st->sent.find(k);
                if (it != st->sent.end() && *it == val) continue;
                if (k != "time") only_time = false;
                diff[k] = val;
            }
            if (diff.empty() || (only_time && now - st->last < kTimeOnlyEvery))
                return std::string();
            st->sent = std::move(v);
            st->seen = version;
            st->last = now;
            return "data: " + dump(diff) + "\n\n";
        };
        return res;
    };

    r[{"POST", "/api/power"}].handle = [&bench](const http::Request& req) {
        const std::string what = body_word(req.body);
        if (what != "on" && what != "off" && what != "cut" && what != "cycle") {
            return send(text(400, "power takes on, off, cut or cycle"));
        }
        return send(bench.call([what](Bench& b) { return power_command(b, what); }));
    };

    r[{"POST", "/api/fault"}].handle = [&bench](const http::Request& req) {
        const auto form = parse_form(req.body);
        if (!form || form->size() != 1 || !find_fault(form->begin()->first) ||
            (form->begin()->second != "0" && form->begin()->second != "1")) {
            return send(text(400, "fault takes NAME=0 or NAME=1, NAME one of " + fault_names()));
        }
        const std::string name = form->begin()->first;
        const bool on = form->begin()->second == "1";
        return send(bench.call(
            [name, on](Bench& b) {
                if (find_fault(name)->on(b.session().faults()) != on) {
                    ScenarioEvent e;
                    e.fault = name;
                    e.on = on;
                    b.log().record(b.session(), e);
                }
                b.session().set_fault(name, on);
                return text(200, name + (on ? " on" : " off"));
            },
            true));
    };

    r[{"POST", "/api/speed"}].handle = [&bench](const http::Request& req) {
        const auto speed = speed_named(body_word(req.body));
        if (!speed) return send(text(400, std::string("speed ") + kSpeedHelp));
        return send(bench.call(
            [s = *speed](Bench& b) {
                b.set_speed(s);
                return text(200, "speed set");
            },
            true));
    };

    r[{"GET", "/download/eeprom.bin"}].handle = [&bench](const http::Request&) {
        return send(bench.call(
            [](Bench& b) {
                const auto ee = b.session().eeprom();
                return Reply{200, "application/octet-stream",
                             std::string(reinterpret_cast<const char*>(ee.data()), ee.size()),
                             "eeprom.bin"};
            },
            true));
    };

    // One byte, as with a programmer on the bench: only while the board is off.
    r[{"POST", "/api/eeprom"}].handle = [&bench](const http::Request& req) {
        const auto form = parse_form(req.body);
        std::optional<unsigned> offset, value;
        if (form && form->size() == 2 && form->count("offset") && form->count("value")) {
            offset = parse_uint(form->at("offset"), 255);
            value = parse_uint(form->at("value"), 255);
        }
        if (!offset || !value) {
            return send(text(400, "eeprom takes offset=N&value=M, both 0..255 (or 0x hex)"));
        }
        return send(bench.call([o = *offset, val = *value](Bench& b) {
            auto ee = b.session().eeprom();
            ee[o] = std::uint8_t(val);
            switch (b.store(ee)) {
                case Bench::Stored::Running:
                    return text(409, "power the board off to edit its EEPROM");
                case Bench::Stored::NotSaved:
                    return text(500, "byte " + std::to_string(o) + " unchanged: " + b.save_error());
                case Bench::Stored::Done:
                    break;
            }
            return text(200, "byte " + std::to_string(o) + " = " + std::to_string(val));
        }));
    };

    // The whole array: exactly 256 raw bytes.
    r[{"PUT", "/api/eeprom"}].handle = [&bench](const http::Request& req) {
        if (req.body.size() != 256) {
            return send(text(400, "an EEPROM image is exactly 256 bytes, not " +
                                      std::to_string(req.body.size())));
        }
        std::array<std::uint8_t, 256> ee;
        std::copy(req.body.begin(), req.body.end(), ee.begin());
        return send(bench.call([ee](Bench& b) {
            switch (b.store(ee)) {
                case Bench::Stored::Running:
                    return text(409, "power the board off to load its EEPROM");
                case Bench::Stored::NotSaved:
                    return text(500, "EEPROM unchanged: " + b.save_error());
                case Bench::Stored::Done:
                    break;
            }
            return text(200, "EEPROM loaded");
        }));
    };

    // The session as a scenario file: what was done since the log began, and what the
    // board shows now as its expectations.
    r[{"GET", "/download/scenario.toml"}].handle = [&bench](const http::Request&) {
        return send(bench.call([](Bench& b) {
            return Reply{200, "application/toml", b.log().toml(b.session(), b.speed()),
                         "scenario.toml"};
        }));
    };

    // A scenario file: the board restarts from its set-up and plays its events.
    r[{"PUT", "/api/scenario"}].handle = [&bench](const http::Request& req) {
        std::optional<Scenario> sc;
        try {
            sc = parse_scenario(req.body, "upload");
        } catch (const ScenarioError& e) {
            return send(text(400, e.what()));
        }
        return send(bench.call([sc = std::move(*sc)](Bench& b) {
            if (!b.load(sc)) return text(500, "scenario not loaded: " + b.save_error());
            return text(200, "scenario loaded: " + std::to_string(sc.events.size()) + " events");
        }));
    };

    r[{"GET", "/download/boot.vcd"}].handle = [&bench](const http::Request&) {
        return send(bench.call(
            [](Bench& b) {
                return Reply{200, "application/octet-stream", b.session().vcd_text(), "boot.vcd"};
            },
            true));
    };

    // This boot's decoded transactions from the from-th on (times in core cycles).
    r[{"GET", "/api/bus"}].handle = [&bench](const http::Request& req) {
        std::optional<unsigned> from = 0u;
        if (!req.query.empty()) {
            const auto form = parse_form(req.query);
            from = form && form->size() == 1 && form->count("from")
                       ? parse_uint(form->at("from"), std::numeric_limits<unsigned>::max())
                       : std::nullopt;
        }
        if (!from) return send(text(400, "bus takes ?from=N, N the first transaction wanted"));
        return send(bench.call([at = std::size_t(*from)](Bench& b) {
            Reply r{200, "application/json", dump(bus_json(b.session(), at)), {}};
            return r;
        }));
    };

    r[{"GET", "/download/lcd.png"}].handle = [&bench](const http::Request&) {
        return send(bench.call(
            [](Bench& b) {
                Session& s = b.session();
                const bool visible = s.powered() && s.board().lcd.visible();
                const Picture p = visible ? Picture::of(s.board().lcd) : Picture{};
                return Reply{200, "image/png", png_data(p, kPngScale), "lcd.png"};
            },
            true));
    };

    // The page's debugger: the board halted, one instruction, on to the LCD's next byte,
    // or running again.
    r[{"POST", "/api/debug"}].handle = [&bench](const http::Request& req) {
        const std::string what = body_word(req.body);
        if (what != "pause" && what != "step" && what != "lcd-byte" && what != "run") {
            return send(text(400, "debug takes pause, step, lcd-byte or run"));
        }
        return send(bench.call([what](Bench& b) { return debug_command(b, what); }));
    };
    return r;
}

// The checks every request passes before its route: a local server answers only its own
// page (DNS rebinding, other sites).
std::optional<http::Response> refused(const ServeOptions& o, int port, const http::Request& req) {
    const std::string* h = req.header("host");
    if (!h || !host_allowed(o, port, *h)) {
        // The name as the browser sent it, so that a user who meant it knows what to allow.
        std::string name = h ? h->substr(0, h->rfind(':')) : "";
        if (!host_name_ok(name)) name.clear();
        return send(text(403, "refused: Host is not this server's address" +
                                  (name.empty() ? std::string()
                                                : " (serve --allow-host " + name + " lets it)")));
    }
    if (const std::string* origin = req.header("origin")) {
        if (origin->rfind("http://", 0) != 0 || !host_allowed(o, port, origin->substr(7))) {
            return send(text(403, "refused: Origin is not this server's page"));
        }
    }
    if (const std::string* site = req.header("sec-fetch-site"); site && *site == "cross-site") {
        return send(text(403, "refused: a request from another site"));
    }
    return std::nullopt;
}

}  // namespace

bool host_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

std::optional<double> speed_named(const std::string& w) {
    if (w == "max") return 0.0;
    // Plain decimals only ("0.5", ".25"): no signs, exponents, "inf" or "nan".
    const std::size_t dot = w.find('.');
    if (w.empty() || w.size() > 12 || w.find_first_not_of("0123456789.") != std::string::npos ||
        (dot != std::string::npos && w.find('.', dot + 1) != std::string::npos) || w == ".") {
        return std::nullopt;
    }
    const double v = std::strtod(w.c_str(), nullptr);
    if (!(v >= kSlowestSpeed && v <= 1)) return std::nullopt;
    return v;
}

struct Server::Impl {
    Impl(const Image& image, BootOptions boot, ServeOptions o)
        : bench(
              image,
              [&] {
                  boot.record_vcd = true;  // the page's bus strip and its download
                  boot.vcd_limit = kVcdLimit;
                  boot.bus_limit = kBusLimit;  // the strip's decoded rows
                  boot.history_mb = kHistoryMb;
                  boot.stop_at_idle = false;
                  boot.blink_periods = 0;
                  boot.time_limit_ms = kNoTimeLimitMs;
                  return std::move(boot);
              }(),
              o.speed, o.scenario),
          options(std::move(o)) {}

    Bench bench;
    ServeOptions options;
    std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<http::Server> http;
    int port = 0;
    int port_gdb = 0;
    bool started = false;

    // f(bench) on the board's thread while it runs; before start and after stop, here.
    template <class F>
    auto ask(F f) {
        if (!started) return f(bench);
        decltype(f(bench)) out{};
        bench.call([&](Bench& b) {
            out = f(b);
            return text(200, "");
        });
        return out;
    }

    // The board first: it is powered off and saved whatever the connections still do;
    // then every connection is closed where it stands.
    void stop() {
        if (!started) return;
        started = false;
        bench.stop();
        http->stop();
    }
};

Server::Server(const Image& image, BootOptions boot, ServeOptions options)
    : impl_(std::make_unique<Impl>(image, std::move(boot), std::move(options))) {}

Server::~Server() { stop(); }

int Server::port() const { return impl_->port; }
int Server::gdb_port() const { return impl_->port_gdb; }

std::array<std::uint8_t, 256> Server::eeprom() {
    return impl_->ask([](Bench& b) { return b.session().eeprom(); });
}

std::string Server::save_error() {
    return impl_->ask([](Bench& b) { return b.save_error(); });
}

bool Server::start() {
    Impl& im = *impl_;
    const ServeOptions& opt = im.options;
    http::Limits limits;
    limits.max_body = kMaxBody;
    limits.max_body_at = {{"/api/scenario", kMaxScenario}};
    limits.always = {{"X-Content-Type-Options", "nosniff"},
                     {"Content-Security-Policy",
                      "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'"},
                     {"Cache-Control", "no-store"}};
    // The port is known only once bound; the handler reads it from here.
    auto bound = std::make_shared<int>(0);
    auto table = std::make_shared<std::map<std::pair<std::string, std::string>, Route>>(
        routes(im.bench, im.streams));
    // Refusals, the page and the view are answered on the server's loop; only what asks
    // the board waits for a worker.
    const auto quick = [opt, bound,
                        table](const http::Request& req) -> std::optional<http::Response> {
        if (auto no = refused(opt, *bound, req)) return no;
        const auto it = table->find({req.method, req.path});
        if (it == table->end()) return send(text(404, "no such page"));
        if (it->second.quick) return it->second.handle(req);
        return std::nullopt;
    };
    im.http = std::make_unique<http::Server>(
        limits,
        [table](const http::Request& req) {
            return table->at({req.method, req.path}).handle(req);
        },
        quick);
    std::string why;
    const int port = im.http->bind(opt.host, opt.port, why);
    if (port <= 0) {
        std::fprintf(stderr, "vboard: cannot listen on %s port %d: %s\n", opt.host.c_str(),
                     opt.port, why.c_str());
        return false;
    }
    *bound = port;
    im.port = port;
    if (!is_loopback(opt.host) && opt.host != "127.0.0.1") {
        std::fprintf(stderr,
                     "vboard: warning: listening on %s: the page has no login, anyone who "
                     "reaches this address can drive the board\n",
                     opt.host.c_str());
    }
    try {
        im.bench.start(opt.gdb_port);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return false;
    }
    im.port_gdb = im.bench.gdb_port();
    im.http->start();
    im.started = true;
    return true;
}

void Server::stop() { impl_->stop(); }

}  // namespace emu::web

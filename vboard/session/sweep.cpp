#include "vboard/session/sweep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "sim/board.hpp"
#include "sim/hex.hpp"
#include "vboard/core/machine.hpp"

namespace emu {

namespace {

// More points than this is a typing error, not a campaign.
constexpr std::uint64_t kMaxPoints = 10'000'000;

void write_file(const std::string& path, const EepromBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<EepromBytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EepromBytes bytes{};
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
        return std::nullopt;
    }
    if (in.get() != std::char_traits<char>::eof()) return std::nullopt;
    return bytes;
}

struct Record {
    std::uint32_t index;
    SweepOutcome outcome;
};
static_assert(std::is_trivially_copyable_v<Record>);
// One write of a record is atomic on a pipe, so every worker shares one.
static_assert(sizeof(Record) <= PIPE_BUF);

bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// What the parent shares with its workers.
struct Shared {
    std::atomic<std::uint32_t> next{0};  // the next point to run
    // Set by the parent once it is interrupted: a signal may have reached it alone.
    std::atomic<bool> stop{false};
};

// Runs points until none is left, on an EEPROM file in its own folder `dir`. Ends the
// process on every path: nothing, an exception least of all, goes back into the parent's
// code.
[[noreturn]] void worker(const Image& image, const SweepConfig& config,
                         const std::vector<SweepPoint>& points, const Snapshot* start,
                         Shared& shared, int out, const std::string& dir) noexcept {
    int status = 0;
    try {
        SweepConfig own = config;
        own.boot.interrupted = [&shared, outer = config.boot.interrupted] {
            return shared.stop.load(std::memory_order_relaxed) || (outer && outer());
        };
        SweepRunner runner(image, own, dir + "/eeprom.bin", start);
        for (;;) {
            if (own.boot.interrupted()) break;
            const std::uint32_t i = shared.next.fetch_add(1);
            if (i >= points.size()) break;
            const Record rec{i, runner.run_point(points[i])};
            if (!write_all(out, &rec, sizeof rec)) break;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard sweep: worker: %s\n", e.what());
        status = 3;
    } catch (...) {
        status = 3;
    }
    // No static destructors or atexit handlers of the parent run in a worker.
    ::_exit(status);
}

std::string us_of(std::uint64_t us) { return std::to_string(us) + " us"; }

std::string ms_of(sim::Cycles c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", double(c) / double(sim::kCyclesPerMs));
    return buf;
}

std::string point_name(const SweepPoint& p, const BootSurvey& survey) {
    if (p.kind == SweepPoint::Kind::PowerCut) return "cut at " + us_of(p.at);
    std::string s = "NACK " + std::to_string(p.at);
    if (p.at < survey.acks.size()) {
        const AckPhase& a = survey.acks[p.at];
        s += ": " + sim::hex(a.value, 2) + (a.address ? " address" : " byte") + " at " +
             ms_of(a.time);
    }
    return s;
}

// Outcomes equal but for when the boot ended.
bool same_outcome(SweepOutcome a, SweepOutcome b) {
    a.end_time = b.end_time = 0;
    return a == b;
}

}  // namespace

std::string SweepOutcome::describe() const {
    std::string s;
    switch (kind) {
        case Kind::Old:
            s = "old";
            break;
        case Kind::New:
            s = "new";
            break;
        case Kind::Other: {
            std::string why;
            if (lost) why = "not run";
            else if (unreadable) why = "EEPROM file unreadable";
            else if (end == BootResult::End::Fault) why = "core fault";
            else if (end == BootResult::End::TimeLimit) why = "time limit";
            else if (rest_changed) why = "bytes other than 0 changed";
            else why = "count " + std::to_string(count);
            s = "OTHER (" + why + ")";
            break;
        }
    }
    if (blink_code >= 0) s += ", blink code " + std::to_string(blink_code);
    if (model_flags > 0) s += ", " + std::to_string(model_flags) + " model flags";
    return s;
}

SweepOutcome::Kind classify(const EepromBytes& before, const EepromBytes& after,
                            BootResult::End end) {
    using Kind = SweepOutcome::Kind;
    if (end == BootResult::End::Fault || end == BootResult::End::TimeLimit) return Kind::Other;
    if (!std::equal(before.begin() + 1, before.end(), after.begin() + 1)) return Kind::Other;
    if (after[0] == before[0]) return Kind::Old;
    if (after[0] == std::uint8_t(before[0] + 1)) return Kind::New;
    return Kind::Other;
}

BootSurvey survey(const Image& image, const SweepConfig& config) {
    BootOptions o = config.boot;
    o.eeprom_file.clear();
    o.eeprom = nullptr;
    o.fresh_eeprom = false;
    o.vcd_path.clear();
    o.faults.power_cut_us.reset();
    o.faults.nack_at.reset();
    Session s(image, o);
    s.set_eeprom(config.before);
    s.power_on();
    sim::Board& board = s.board();
    const sim::Cycles cycle =
        o.faults.write_cycle_ms
            ? sim::Cycles(std::llround(*o.faults.write_cycle_ms * double(sim::kCyclesPerMs)))
            : sim::Eeprom::kWriteCycle;
    BootSurvey out;
    sim::Cycles last_start = 0;
    board.i2c.on_bus_event([&](const sim::I2cBusEvent& e) {
        using K = sim::I2cBusEvent::Kind;
        if (e.kind == K::Start) last_start = e.time;
        if (e.kind == K::Byte && !e.read && e.ack && !e.broken) {
            out.acks.push_back({e.time, e.value, e.address});
        }
        if (e.kind == K::Stop && !e.broken && board.eeprom.busy()) {
            out.write_start = last_start;
            out.write_end = e.end + cycle;
        }
    });
    // The boot is over when the core parks, or when the LED starts an error code.
    const sim::Cycles limit = sim::Cycles(o.time_limit_ms * double(sim::kCyclesPerMs));
    s.run_until(limit, [&] { return s.machine().parked() || !board.led.timeline().empty(); });
    if (s.machine().parked()) out.idle = s.machine().first_parked();
    s.power_off();
    return out;
}

namespace {

// The boot every point runs, but for the point's own fault.
BootOptions point_boot(const SweepConfig& config) {
    BootOptions o = config.boot;
    o.eeprom = nullptr;
    o.fresh_eeprom = false;
    o.vcd_path.clear();
    // One period is enough to read the code.
    o.blink_periods = 1;
    o.stop_at_idle = true;
    o.after_idle_ms = 0;
    return o;
}

}  // namespace

std::optional<Snapshot> sweep_start(const Image& image, const SweepConfig& config,
                                    const std::vector<SweepPoint>& points) {
    sim::Cycles cut = sim::Clock::kNever;
    std::uint64_t nack = ~std::uint64_t{0};
    for (const SweepPoint& p : points) {
        if (p.kind == SweepPoint::Kind::PowerCut) {
            cut = std::min<sim::Cycles>(cut, p.at * sim::kCyclesPerUs);
        } else {
            nack = std::min(nack, p.at);
        }
    }
    BootOptions o = point_boot(config);
    o.eeprom_file.clear();
    o.eeprom = nullptr;
    o.faults.power_cut_us.reset();
    o.faults.nack_at.reset();
    Session s(image, o);
    s.set_eeprom(config.before);
    s.power_on();
    // What ends a point's boot early: the core parks, or the code has blinked once.
    auto ended = [&] {
        return s.machine().parked() ||
               decode_blinks(s.board().led.timeline(), s.beeps()).complete >= o.blink_periods;
    };
    const sim::Cycles limit = sim::Cycles(o.time_limit_ms * double(sim::kCyclesPerMs));
    std::optional<Snapshot> last;
    // In steps, keeping the last snapshot that every point could still start from.
    constexpr sim::Cycles kStep = sim::kCyclesPerMs;
    while (s.now() < std::min(cut, limit)) {
        s.run_until(std::min({cut, limit, s.now() + kStep}), ended);
        if (s.fault() || ended() || s.board().eeprom.acks() > nack) break;
        last = s.save();
    }
    return last;
}

SweepRunner::SweepRunner(const Image& image, const SweepConfig& config, std::string eeprom_file,
                         const Snapshot* start)
    : image_(image), config_(config), file_(std::move(eeprom_file)), start_(start) {
    config_.boot = point_boot(config);
    config_.boot.eeprom_file = file_;
}

SweepOutcome SweepRunner::run_point(const SweepPoint& point) {
    write_file(file_, config_.before);
    BootOptions o = config_.boot;
    if (point.kind == SweepPoint::Kind::PowerCut) {
        o.faults.power_cut_us = point.at;
    } else {
        o.faults.nack_at = point.at;
    }
    BootResult r;
    if (start_) {
        if (!session_) session_ = std::make_unique<Session>(image_, config_.boot);
        r = boot_from(*session_, o.faults, *start_);
    } else {
        r = boot(image_, o);
    }
    SweepOutcome out;
    if (r.end == BootResult::End::Interrupted) {
        out.lost = true;
        return out;
    }
    out.end = r.end;
    out.end_time = r.end_time;
    if (r.blinks.code) out.blink_code = std::int16_t(*r.blinks.code);
    out.model_flags = std::uint16_t(std::min<std::size_t>(r.flags.size(), 0xFFFF));
    // What the user would find in the file.
    const std::optional<EepromBytes> after = read_file(file_);
    if (!after) {
        out.unreadable = true;
        out.kind = SweepOutcome::Kind::Other;
        return out;
    }
    out.count = (*after)[0];
    out.rest_changed =
        !std::equal(config_.before.begin() + 1, config_.before.end(), after->begin() + 1);
    out.kind = classify(config_.before, *after, r.end);
    return out;
}

SweepReport sweep(const Image& image, const SweepConfig& config,
                  const std::vector<SweepPoint>& points, int workers) {
    const auto wall0 = std::chrono::steady_clock::now();
    SweepReport report;
    report.outcomes.resize(points.size());
    for (SweepOutcome& o : report.outcomes) o.lost = true;
    if (points.empty()) return report;

    std::optional<Snapshot> start;
    if (config.from_snapshot) {
        start = sweep_start(image, config, points);
        if (start) report.start_time = start->time();
    }

    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1) cores = 1;
    std::size_t n = workers > 0 ? std::size_t(workers) : std::size_t(cores);
    n = std::min(n, points.size());
    report.workers = int(n);

    // Each worker's folder is made here, before any fork, and removed here once its
    // worker has ended, however it ended.
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    struct Folders {  // the workers end with _exit: only the parent's copy removes them
        std::vector<std::string> dirs;
        ~Folders() {
            for (const std::string& d : dirs) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        }
    } folders;
    std::vector<std::string>& dirs = folders.dirs;
    for (std::size_t w = 0; w < n; ++w) {
        std::string dir = (tmp / "vboard-sweep-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot make a folder in " + tmp.string());
        }
        dirs.push_back(std::move(dir));
    }

    void* mem =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    auto* shared = new (mem) Shared;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        ::munmap(mem, sizeof(Shared));
        throw std::system_error(err, std::generic_category(), "pipe");
    }

    std::fflush(nullptr);  // nothing buffered is written twice
    std::vector<pid_t> pids;
    for (std::size_t w = 0; w < n; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            worker(image, config, points, start ? &*start : nullptr, *shared, fds[1], dirs[w]);
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    const int fork_errno = errno;
    ::close(fds[1]);

    const auto& interrupted = config.boot.interrupted;
    Record rec;
    std::size_t have = 0;
    char* buf = reinterpret_cast<char*>(&rec);
    for (;;) {
        // The workers stop at the parent's word: a signal to the parent alone stops the
        // sweep as soon as one to the whole group. A signal makes poll return at once
        // whatever SA_RESTART says; the timeout covers one that lands just before it.
        if (interrupted && !shared->stop.load() && interrupted()) shared->stop.store(true);
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t r = ::read(fds[0], buf + have, sizeof rec - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += std::size_t(r);
        if (have < sizeof rec) continue;
        have = 0;
        if (rec.index < report.outcomes.size()) report.outcomes[rec.index] = rec.outcome;
    }
    ::close(fds[0]);
    for (pid_t pid : pids) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::munmap(mem, sizeof(Shared));
    report.interrupted = config.boot.interrupted && config.boot.interrupted();
    if (pids.empty()) throw std::system_error(fork_errno, std::generic_category(), "fork");
    report.workers = int(pids.size());

    report.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return report;
}

std::optional<std::vector<SweepPoint>> parse_power_cuts(const std::string& spec, std::string& why) {
    std::uint64_t v[3];
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? spec.find(':', pos) : spec.size();
        if (end == std::string::npos) {
            why = "takes FROM:TO:STEP";
            return std::nullopt;
        }
        const char* first = spec.data() + pos;
        const char* last = spec.data() + end;
        const auto [p, ec] = std::from_chars(first, last, v[i]);
        if (first == last || ec != std::errc() || p != last) {
            why = "takes FROM:TO:STEP, three whole numbers of microseconds";
            return std::nullopt;
        }
        pos = end + 1;
    }
    const auto [from, to, step] = v;
    if (step == 0) {
        why = "STEP must be at least 1";
        return std::nullopt;
    }
    if (from > to) {
        why = "FROM must not lie after TO";
        return std::nullopt;
    }
    // Microseconds become model cycles: keep clear of overflow.
    if (to > std::numeric_limits<std::uint64_t>::max() / sim::kCyclesPerUs / 2) {
        why = "TO is too large";
        return std::nullopt;
    }
    if ((to - from) / step + 1 > kMaxPoints) {
        why = "more than " + std::to_string(kMaxPoints) + " points";
        return std::nullopt;
    }
    std::vector<SweepPoint> points;
    for (std::uint64_t t = from;; t += step) {
        points.push_back({SweepPoint::Kind::PowerCut, t});
        if (to - t < step) break;
    }
    return points;
}

std::vector<SweepPoint> nack_points(const BootSurvey& survey) {
    std::vector<SweepPoint> points;
    for (std::size_t k = 0; k < survey.acks.size(); ++k)
        points.push_back({SweepPoint::Kind::Nack, k});
    return points;
}

std::string sweep_table(const std::vector<SweepPoint>& points, const SweepReport& report,
                        const BootSurvey& survey, bool every_point) {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-44s %-11s %-9s %s\n", "point", "end", "EEPROM[0]",
                  "outcome");
    out += line;
    for (std::size_t i = 0; i < points.size();) {
        std::size_t j = i + 1;
        while (!every_point && j < points.size() && points[j].kind == points[i].kind &&
               points[i].kind == SweepPoint::Kind::PowerCut &&
               same_outcome(report.outcomes[j], report.outcomes[i])) {
            ++j;
        }
        std::string name = point_name(points[i], survey);
        if (j - i > 1) {
            name = "cut at " + std::to_string(points[i].at) + " to " + us_of(points[j - 1].at) +
                   " (" + std::to_string(j - i) + ")";
        }
        const SweepOutcome& o = report.outcomes[i];
        std::snprintf(line, sizeof line, "%-44s %-11s %-9s %s\n", name.c_str(),
                      o.lost ? "-" : BootResult::end_name(o.end),
                      o.lost || o.unreadable ? "-" : std::to_string(o.count).c_str(),
                      o.describe().c_str());
        out += line;
        i = j;
    }
    return out;
}

std::string sweep_histogram(const SweepReport& report) {
    std::vector<std::pair<std::string, std::size_t>> bins;
    for (const SweepOutcome& o : report.outcomes) {
        const std::string d = o.describe();
        auto it =
            std::find_if(bins.begin(), bins.end(), [&](const auto& b) { return b.first == d; });
        if (it == bins.end()) bins.emplace_back(d, 1);
        else ++it->second;
    }
    std::size_t most = 1, width = 0;
    for (const auto& [d, n] : bins) {
        most = std::max(most, n);
        width = std::max(width, d.size());
    }
    std::string out;
    for (const auto& [d, n] : bins) {
        const std::size_t bar = (n * 40 + most - 1) / most;
        char line[256];
        std::snprintf(line, sizeof line, "  %-*s %7zu %s\n", int(width), d.c_str(), n,
                      std::string(bar, '#').c_str());
        out += line;
    }
    return out;
}

}  // namespace emu

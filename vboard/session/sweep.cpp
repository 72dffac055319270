#include "vboard/session/sweep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "vboard/session/leftovers.hpp"

namespace emu {

namespace {

// More points than this is a typing error, not a campaign.
constexpr std::uint64_t kMaxPoints = 10'000'000;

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
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Through the system's calls, for the reason of a write that fails (a full disk).
void write_file(const std::string& path, const EepromBytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int e = fd < 0 || !write_all(fd, bytes.data(), bytes.size()) ? errno : 0;
    if (fd >= 0 && ::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
}

// What the parent shares with its workers.
struct Shared {
    std::atomic<std::uint32_t> next{0};  // the first point of the next run handed out
    // Set by the parent once it is interrupted: a signal may have reached it alone.
    std::atomic<bool> stop{false};
};

// A sweep's folders in the system's temporary folder: this, then six characters of
// mkdtemp's.
constexpr const char* kFolderPrefix = "vboard-sweep-";
// Made in a folder once its sweep holds the folder's lock: a folder without it is still
// being made, and its lock says nothing yet.
constexpr const char* kHeldMark = ".held";

bool same_inode(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A folder for one worker, made in `tmp` and held by the fd returned: an flock on the
// folder itself, which the workers share through the fork, so that it goes only with
// the last process of the sweep. `dir` is its name from the moment it exists.
int make_folder(const std::filesystem::path& tmp, std::string& dir) {
    dir = (tmp / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) {
        const int e = errno;
        dir.clear();
        throw std::system_error(e, std::generic_category(),
                                "cannot make a folder in " + tmp.string());
    }
    // Blocking: a sweep looking for folders that are gone holds it for an instant at most.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int mark = -1;
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 ||
        (mark = ::openat(fd, kHeldMark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(e, std::generic_category(),
                                "cannot hold a folder in " + tmp.string());
    }
    ::close(mark);
    return fd;
}

// Records go up the pipe a batch at a time, each batch one atomic write.
constexpr std::size_t kBatch = PIPE_BUF / sizeof(Record);

// Runs ascending runs of `chunk` points until none is left, in memory from `clean` or, without
// it, on an EEPROM file in its own folder `dir`. Ends the process on every path: nothing, an
// exception least of all, goes back into the parent's code.
[[noreturn]] void worker(const Image& image, const SweepConfig& config,
                         const std::vector<SweepPoint>& points, const CleanBoot* clean,
                         Shared& shared, int out, const std::string& dir,
                         std::uint32_t chunk) noexcept {
    int status = 0;
    try {
        SweepConfig own = config;
        own.boot.interrupted = [&shared, outer = config.boot.interrupted] {
            return shared.stop.load(std::memory_order_relaxed) || (outer && outer());
        };
        std::optional<MemoryRunner> memory;
        std::optional<SweepRunner> file;
        if (clean) memory.emplace(image, own, *clean);
        else file.emplace(image, own, dir + "/eeprom.bin");
        std::vector<Record> batch;
        batch.reserve(kBatch);
        auto flush = [&] {
            const bool ok =
                batch.empty() || write_all(out, batch.data(), batch.size() * sizeof(Record));
            batch.clear();
            return ok;
        };
        bool go = true;
        while (go) {
            const std::uint32_t from = shared.next.fetch_add(chunk);
            if (from >= points.size()) break;
            const std::uint32_t to =
                std::uint32_t(std::min<std::size_t>(points.size(), std::size_t(from) + chunk));
            for (std::uint32_t i = from; i < to && go; ++i) {
                if (own.boot.interrupted()) {
                    go = false;
                    break;
                }
                batch.push_back(
                    {i, memory ? memory->run_point(points[i]) : file->run_point(points[i])});
                if (batch.size() == kBatch) go = flush();
            }
            if (!flush()) break;
        }
        flush();
        if (config.worker_done) config.worker_done(dir);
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

bool is_cut(SweepPoint::Kind k) {
    return k == SweepPoint::Kind::PowerCut || k == SweepPoint::Kind::PowerCutInsn;
}

std::string fault_name(SweepPoint::Kind kind, std::uint64_t at, const BootSurvey& survey) {
    if (kind == SweepPoint::Kind::PowerCut) return "cut at " + us_of(at);
    if (kind == SweepPoint::Kind::PowerCutInsn) return "cut at #" + std::to_string(at);
    std::string s = "NACK " + std::to_string(at);
    if (at < survey.acks.size()) {
        const AckPhase& a = survey.acks[at];
        s += ": " + sim::hex(a.value, 2) + (a.address ? " address" : " byte") + " at " +
             ms_of(a.time);
    }
    return s;
}

// "cut at 100 to 200 us (11)", "cut at #5 to #9 (5)".
std::string cut_range(SweepPoint::Kind kind, std::uint64_t from, std::uint64_t to, std::size_t n) {
    const std::string tail = " (" + std::to_string(n) + ")";
    if (kind == SweepPoint::Kind::PowerCutInsn) {
        return "cut at #" + std::to_string(from) + " to #" + std::to_string(to) + tail;
    }
    return "cut at " + std::to_string(from) + " to " + us_of(to) + tail;
}

// Outcomes equal but for when the boot ended.
bool same_outcome(SweepOutcome a, SweepOutcome b) {
    a.end_time = b.end_time = 0;
    return a == b;
}

}  // namespace

std::string SweepOutcome::describe() const {
    std::string s;
    if (pair && !lost) {
        s = first_kind == Kind::Old ? "old, then "
            : first_kind == Kind::New
                ? "new, then "
                : "OTHER (first boot left count " + std::to_string(first_count) + "), then ";
        SweepOutcome second = *this;
        second.pair = false;
        second.kind = then_kind;
        return s + second.describe();
    }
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
    out.instructions = s.machine().instructions();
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

namespace {

sim::Cycles limit_of(const BootOptions& o) {
    return sim::Cycles(o.time_limit_ms * double(sim::kCyclesPerMs));
}

// What a boot that ended `r.end` left, the EEPROM holding `after` (nullopt: unreadable).
SweepOutcome outcome_of(const EepromBytes& before, const std::optional<EepromBytes>& after,
                        const BootResult& r) {
    SweepOutcome out;
    if (r.end == BootResult::End::Interrupted) {
        out.lost = true;
        return out;
    }
    out.end = r.end;
    out.end_time = r.end_time;
    if (r.blinks.code) out.blink_code = std::int16_t(*r.blinks.code);
    out.model_flags = std::uint16_t(std::min<std::size_t>(r.flags.size(), 0xFFFF));
    if (!after) {
        out.unreadable = true;
        out.kind = SweepOutcome::Kind::Other;
        return out;
    }
    out.count = (*after)[0];
    out.rest_changed = !std::equal(before.begin() + 1, before.end(), after->begin() + 1);
    out.kind = classify(before, *after, r.end);
    return out;
}

// A pair's outcome: the second boot's, judged against what the first left.
SweepOutcome pair_of(const SweepOutcome& first, SweepOutcome second) {
    if (second.lost) return second;
    second.pair = true;
    second.first_kind = first.kind;
    second.first_count = first.count;
    second.then_kind = second.kind;
    if (first.kind == SweepOutcome::Kind::Other) second.kind = SweepOutcome::Kind::Other;
    return second;
}

// The boot a fault of this kind at `at` makes of o.
void set_fault(BootOptions& o, SweepPoint::Kind kind, std::uint64_t at) {
    if (kind == SweepPoint::Kind::PowerCut) o.faults.power_cut_us = at;
    if (kind == SweepPoint::Kind::Nack) o.faults.nack_at = at;
}

}  // namespace

SweepRunner::SweepRunner(const Image& image, const SweepConfig& config, std::string eeprom_file)
    : image_(image), config_(config), file_(std::move(eeprom_file)) {
    config_.boot = point_boot(config);
    config_.boot.eeprom_file = file_;
}

BootResult SweepRunner::run_one(SweepPoint::Kind kind, std::uint64_t at) {
    BootOptions o = config_.boot;
    set_fault(o, kind, at);
    if (kind == SweepPoint::Kind::PowerCutInsn) {
        // As a debugger would: to the instruction, then the power goes.
        Session s(image_, o);
        s.power_on();
        bool asked = false;
        const bool reached = s.run_to_instruction(
            at, [&] { return asked = o.interrupted && o.interrupted(); }, limit_of(o));
        using End = BootResult::End;
        return finish(s, asked       ? End::Interrupted
                         : s.fault() ? End::Fault
                         : reached   ? End::PowerCut
                                     : End::TimeLimit);
    }
    return boot(image_, o);
}

SweepOutcome SweepRunner::run_point(const SweepPoint& point) {
    write_file(file_, config_.before);
    const BootResult r = run_one(point.kind, point.at);
    // What the user would find in the file.
    const std::optional<EepromBytes> after = read_file(file_);
    const SweepOutcome first = outcome_of(config_.before, after, r);
    if (point.then == SweepPoint::Kind::None || first.lost || !after) return first;
    // The next boot starts from what the file kept.
    const BootResult again = run_one(point.then, point.then_at);
    return pair_of(first, outcome_of(*after, read_file(file_), again));
}

const Snapshot& CleanBoot::start_for(SweepPoint::Kind kind, std::uint64_t at) const {
    auto before = [&](const Entry& e) {
        switch (kind) {
            case SweepPoint::Kind::PowerCut:
                return e.snap.time() <= at * sim::kCyclesPerUs;
            case SweepPoint::Kind::PowerCutInsn:
                return e.snap.instructions() <= at;
            case SweepPoint::Kind::Nack:
                return e.acks <= at;
            case SweepPoint::Kind::None:
                break;
        }
        return true;
    };
    // The first one, at power-up, fits every point.
    const auto it = std::partition_point(snaps.begin() + 1, snaps.end(), before);
    return std::prev(it)->snap;
}

CleanBoot record_clean_boot(const Image& image, const SweepConfig& config,
                            const EepromBytes& eeprom, sim::Cycles until) {
    BootOptions o = point_boot(config);
    o.eeprom_file.clear();
    o.faults.power_cut_us.reset();
    o.faults.nack_at.reset();
    Session s(image, o);
    s.set_eeprom(eeprom);
    s.power_on();
    CleanBoot out;
    out.eeprom = eeprom;
    // A snapshot just after each byte on the bus as well: a refused acknowledge then
    // starts from the byte before.
    bool byte_done = false;
    s.board().i2c.on_bus_event([&](const sim::I2cBusEvent& e) {
        if (e.kind != sim::I2cBusEvent::Kind::Byte) return;
        byte_done = true;
        s.machine().pause_soon();
    });
    auto ended = [&] {
        return s.machine().parked() ||
               decode_blinks(s.board().led.timeline(), s.beeps()).complete >= o.blink_periods;
    };
    const sim::Cycles end = std::min(until, limit_of(o));
    bool asked = false;
    out.snaps.push_back({s.save(), s.board().eeprom.acks()});
    while (s.now() < end) {
        const sim::Cycles before = s.now();
        byte_done = false;
        s.run_until(std::min(end, before + CleanBoot::kInterval), [&] {
            asked = o.interrupted && o.interrupted();
            return asked || byte_done || ended();
        });
        if (s.fault() || asked || ended()) break;
        out.snaps.push_back({s.save(), s.board().eeprom.acks()});
        if (s.now() == before && !byte_done) break;  // nothing more will come
    }
    return out;
}

// One session on one clean boot; `on_clean` while it stands somewhere on that boot's own
// run, from which a later point of it may run on.
struct MemoryRunner::Line {
    const CleanBoot* clean = nullptr;
    std::unique_ptr<Session> session;
    bool on_clean = false;
    std::uint64_t stops = 0;  // instruction stops on this session's engine
};

MemoryRunner::MemoryRunner(const Image& image, const SweepConfig& config, const CleanBoot& clean)
    : image_(image), config_(config) {
    config_.boot = point_boot(config);
    config_.boot.eeprom_file.clear();
    first_ = std::make_unique<Line>();
    first_->clean = &clean;
}

MemoryRunner::~MemoryRunner() = default;

MemoryRunner::Line& MemoryRunner::line_from(const EepromBytes& eeprom) {
    for (const auto& l : seconds_) {
        if (l->clean->eeprom == eeprom) return *l;
    }
    // Few contents come out of first boots (the old and the new); keep a handful.
    constexpr std::size_t kKept = 8;
    if (seconds_.size() == kKept) {
        seconds_.erase(seconds_.begin());
        own_.erase(own_.begin());
    }
    own_.push_back(std::make_unique<CleanBoot>(record_clean_boot(image_, config_, eeprom)));
    auto l = std::make_unique<Line>();
    l->clean = own_.back().get();
    seconds_.push_back(std::move(l));
    return *seconds_.back();
}

SweepOutcome MemoryRunner::run_on(Line& line, SweepPoint::Kind kind, std::uint64_t at) {
    const CleanBoot& clean = *line.clean;
    if (!line.session) line.session = std::make_unique<Session>(image_, config_.boot);
    const Snapshot& start = clean.start_for(kind, at);
    const sim::Cycles limit = limit_of(config_.boot);
    using End = BootResult::End;
    if (!is_cut(kind) || at * sim::kCyclesPerUs > limit) {
        // A boot to its own end: as `vboard run` would, from the snapshot.
        BootOptions o = config_.boot;
        set_fault(o, kind, at);
        line.on_clean = false;
        const BootResult r = boot_from(*line.session, o.faults, start);
        after_ = r.eeprom;
        return outcome_of(clean.eeprom, r.eeprom, r);
    }
    const bool insn = kind == SweepPoint::Kind::PowerCutInsn;
    // Each stop inside a translated block leaves a translation behind (about 900 bytes)
    // that the engine never gives back, and an engine that has run out of room for them
    // crashes: a fresh core every so many stops, as a snapshot restores into any core.
    constexpr std::uint64_t kStopsPerEngine = 200'000;
    if (insn && ++line.stops > kStopsPerEngine) {
        line.session = std::make_unique<Session>(image_, config_.boot);
        line.on_clean = false;
        line.stops = 1;
    }
    Session& s = *line.session;
    auto position = [&](const Snapshot& snap) { return insn ? snap.instructions() : snap.time(); };
    const std::uint64_t target = insn ? at : at * sim::kCyclesPerUs;
    // Run on from where the last point left the board when no snapshot lies nearer.
    const bool on = line.on_clean && s.powered() && !s.fault();
    const std::uint64_t here = !on ? 0 : insn ? s.machine().instructions() : s.now();
    if (!(on && here <= target && here >= position(start))) {
        s.restore(start);
        s.machine().resume();
        line.on_clean = true;
    }
    bool asked = false;
    auto stop = [&] { return asked = config_.boot.interrupted && config_.boot.interrupted(); };
    bool reached = false;
    if (insn) {
        reached = s.run_to_instruction(at, stop, limit);
    } else {
        s.run_until(target, stop);
        reached = s.now() >= target;
    }
    if (asked || s.fault() || !reached) {
        // Not the cut: the board ends as a boot that ends so would.
        line.on_clean = false;
        const BootResult r = finish(s, asked       ? End::Interrupted
                                       : s.fault() ? End::Fault
                                                   : End::TimeLimit);
        after_ = r.eeprom;
        return outcome_of(clean.eeprom, r.eeprom, r);
    }
    // The cut, without ending the run: what the power going now leaves is what the
    // EEPROM has committed (a page in flight and a write cycle under way are lost, see
    // Session::power_off), and the board runs on to the next point.
    BootResult r;
    r.end = End::PowerCut;
    r.end_time = s.now();
    r.blinks = decode_blinks(s.board().led.timeline(), s.beeps());
    r.flags = s.board().flags.entries();
    after_ = s.board().eeprom.contents();
    return outcome_of(clean.eeprom, after_, r);
}

SweepOutcome MemoryRunner::run_point(const SweepPoint& point) {
    const SweepOutcome first = run_on(*first_, point.kind, point.at);
    if (point.then == SweepPoint::Kind::None || first.lost) return first;
    const EepromBytes left = after_;
    return pair_of(first, run_on(line_from(left), point.then, point.then_at));
}

void remove_gone_sweep_folders(const std::string& tmp) {
    std::vector<std::pair<std::string, int>> gone;  // held here until removed
    for (const std::string& path : temporary_names(tmp, kFolderPrefix)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Another user's is not ours to judge; a link is not followed.
        struct stat st {
        }, mark{};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(fd, kHeldMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(fd, path)) {
            gone.emplace_back(path, fd);
        } else {
            ::close(fd);
        }
    }
    for (const auto& [path, fd] : gone) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        ::close(fd);
    }
}

void check_sweep_folder(const std::string& tmp, std::size_t bytes) {
    remove_gone_sweep_folders(tmp);
    std::string dir;
    const int lock = make_folder(tmp, dir);
    const std::string file = dir + "/probe";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string block(bytes, '\0');
    const int e = fd < 0 || !write_all(fd, block.data(), block.size()) ? errno : 0;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ::close(lock);
    if (e != 0)
        throw std::system_error(e, std::generic_category(), "cannot write a file in " + tmp);
}

SweepReport sweep(const Image& image, const SweepConfig& config,
                  const std::vector<SweepPoint>& points, int workers) {
    const auto wall0 = std::chrono::steady_clock::now();
    SweepReport report;
    report.outcomes.resize(points.size());
    for (SweepOutcome& o : report.outcomes) o.lost = true;
    if (points.empty()) return report;

    std::optional<CleanBoot> clean;
    if (config.from_snapshot) {
        // Recorded once, here: the workers share it as the fork left it.
        sim::Cycles until = 0;
        for (const SweepPoint& p : points) {
            until = std::max(until, p.kind == SweepPoint::Kind::PowerCut
                                        ? p.at * sim::kCyclesPerUs + CleanBoot::kInterval
                                        : sim::Clock::kNever);
        }
        clean = record_clean_boot(image, config, config.before, until);
        report.start_time = sim::Clock::kNever;
        for (const SweepPoint& p : points) {
            report.start_time = std::min(report.start_time, clean->start_for(p.kind, p.at).time());
        }
    }

    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1) cores = 1;
    std::size_t n = workers > 0 ? std::size_t(workers) : std::size_t(cores);
    n = std::min(n, points.size());
    report.workers = int(n);

    // Each worker's folder is made here, before any fork, and removed here once its
    // worker has ended, however it ended; those of sweeps that were killed go first.
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    remove_gone_sweep_folders(tmp.string());
    struct Folders {  // the workers end with _exit: only the parent's copy removes them
        std::vector<std::string> dirs;
        std::vector<int> locks;
        ~Folders() {
            for (const std::string& d : dirs) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
            for (const int fd : locks) ::close(fd);
        }
    } folders;
    std::vector<std::string>& dirs = folders.dirs;
    for (std::size_t w = 0; w < n; ++w) {
        dirs.emplace_back();
        folders.locks.push_back(make_folder(tmp, dirs.back()));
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

    // Runs of neighbouring points, small enough that the last ones spread over every
    // worker, large enough that each run's first restore is paid rarely.
    const std::uint32_t chunk =
        std::uint32_t(std::clamp<std::size_t>(points.size() / (n * 64), 1, 1024));
    std::fflush(nullptr);  // nothing buffered is written twice
    std::vector<pid_t> pids;
    for (std::size_t w = 0; w < n; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            worker(image, config, points, clean ? &*clean : nullptr, *shared, fds[1], dirs[w],
                   chunk);
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    const int fork_errno = errno;
    ::close(fds[1]);

    const auto& interrupted = config.boot.interrupted;
    std::vector<Record> recs(kBatch);
    char* buf = reinterpret_cast<char*>(recs.data());
    std::size_t have = 0, done = 0;
    for (;;) {
        if (config.progress) config.progress(done);
        // The workers stop at the parent's word: a signal to the parent alone stops the
        // sweep as soon as one to the whole group. A signal makes poll return at once
        // whatever SA_RESTART says; the timeout covers one that lands just before it.
        if (interrupted && !shared->stop.load() && interrupted()) shared->stop.store(true);
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t r = ::read(fds[0], buf + have, recs.size() * sizeof(Record) - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += std::size_t(r);
        const std::size_t whole = have / sizeof(Record);
        for (std::size_t k = 0; k < whole; ++k) {
            if (recs[k].index < report.outcomes.size()) {
                report.outcomes[recs[k].index] = recs[k].outcome;
                ++done;
            }
        }
        have -= whole * sizeof(Record);
        std::memmove(buf, buf + whole * sizeof(Record), have);
    }
    ::close(fds[0]);
    for (pid_t pid : pids) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++report.failed;
    }
    ::munmap(mem, sizeof(Shared));
    if (config.collect) {
        for (const std::string& d : dirs) config.collect(d);
    }
    report.interrupted = config.boot.interrupted && config.boot.interrupted();
    if (pids.empty()) throw std::system_error(fork_errno, std::generic_category(), "fork");
    report.workers = int(pids.size());

    report.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return report;
}

namespace {

// FROM:TO:STEP of `unit`s, TO included, TO at most `max`.
std::optional<std::vector<SweepPoint>> parse_range(const std::string& spec, SweepPoint::Kind kind,
                                                   const char* unit, std::uint64_t max,
                                                   std::string& why) {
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
            why = std::string("takes FROM:TO:STEP, three whole numbers of ") + unit;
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
    if (to > max) {
        why = "TO is too large";
        return std::nullopt;
    }
    if ((to - from) / step + 1 > kMaxPoints) {
        why = "more than " + std::to_string(kMaxPoints) + " points";
        return std::nullopt;
    }
    std::vector<SweepPoint> points;
    points.reserve(std::size_t((to - from) / step + 1));
    for (std::uint64_t t = from;; t += step) {
        points.push_back({kind, t});
        if (to - t < step) break;
    }
    return points;
}

}  // namespace

std::optional<std::vector<SweepPoint>> parse_power_cuts(const std::string& spec, std::string& why) {
    // Microseconds become model cycles: keep clear of overflow.
    return parse_range(spec, SweepPoint::Kind::PowerCut, "microseconds",
                       std::numeric_limits<std::uint64_t>::max() / sim::kCyclesPerUs / 2, why);
}

std::optional<std::vector<SweepPoint>> parse_insn_cuts(const std::string& spec,
                                                       std::uint64_t boot_instructions,
                                                       std::string& why) {
    if (spec == "all") {
        if (boot_instructions == 0) {
            why = "all: a clean boot runs no instruction";
            return std::nullopt;
        }
        return parse_range("0:" + std::to_string(boot_instructions - 1) + ":1",
                           SweepPoint::Kind::PowerCutInsn, "instructions",
                           std::numeric_limits<std::uint64_t>::max() - 1, why);
    }
    return parse_range(spec, SweepPoint::Kind::PowerCutInsn, "instructions",
                       std::numeric_limits<std::uint64_t>::max() - 1, why);
}

std::vector<SweepPoint> with_second_cuts(const std::vector<SweepPoint>& first,
                                         const std::vector<SweepPoint>& second) {
    if (second.empty()) return first;
    std::vector<SweepPoint> out;
    out.reserve(first.size() * second.size());
    for (const SweepPoint& f : first) {
        for (const SweepPoint& t : second) {
            SweepPoint p = f;
            p.then = t.kind;
            p.then_at = t.at;
            out.push_back(p);
        }
    }
    return out;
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
        const SweepPoint& p = points[i];
        // A row takes neighbouring cuts of one kind (for a pair: the second cuts after one
        // first fault) with one outcome.
        const bool pair = p.then != SweepPoint::Kind::None;
        const SweepPoint::Kind kind = pair ? p.then : p.kind;
        auto at = [&](const SweepPoint& q) { return pair ? q.then_at : q.at; };
        auto joins = [&](const SweepPoint& q) {
            if (pair) return q.kind == p.kind && q.at == p.at && q.then == p.then;
            return q.kind == p.kind && q.then == SweepPoint::Kind::None;
        };
        std::size_t j = i + 1;
        while (!every_point && is_cut(kind) && j < points.size() && joins(points[j]) &&
               same_outcome(report.outcomes[j], report.outcomes[i])) {
            ++j;
        }
        std::string name = j - i > 1 ? cut_range(kind, at(p), at(points[j - 1]), j - i)
                                     : fault_name(kind, at(p), survey);
        if (pair) {
            std::string second = name.substr(0, 7) == "cut at " ? name.substr(7) : name;
            name = fault_name(p.kind, p.at, survey) + ", then at " + second;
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

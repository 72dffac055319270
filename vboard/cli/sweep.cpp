// vboard sweep: a fault campaign. The same boot from the same EEPROM contents, once per
// point: power cut at each instant of a range, or the EEPROM refusing each acknowledge of
// the boot in turn; then what the EEPROM kept, as a table and a histogram.
#include "vboard/session/sweep.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vboard/cli/commands.hpp"
#include "vboard/core/image.hpp"
#include "vboard/session/eeprom-file.hpp"
#include "vboard/session/scenario.hpp"
#include "vboard/views/coverage.hpp"
#include "vboard/views/debug_info.hpp"

namespace vboard {

namespace {

// What the command line gave, bound field by field to the options in add_sweep and read by sweep()
// after parsing. Microsecond cuts arrive parsed; instruction cuts and both kinds of second cuts
// stay text, as instruction ranges are checked against a clean boot that has not run yet.
struct SweepArgs {
    BoardArgs board;
    std::vector<emu::SweepPoint> cuts;
    std::string cut_spec;   // as given, for the campaign's options
    std::string insn_cuts;  // FROM:TO:STEP or all: parsed once a clean boot's length is known
    std::string then_cuts, then_insn_cuts;  // the second cuts, the same way
    bool nack = false;
    // 0 stands for "not given": the option itself takes 1 to 1024, and the number goes to
    // emu::sweep as it is.
    int jobs = 0;
    bool every_point = false;
    std::string shard;               // K/N
    std::string json;                // the points' outcomes as JSON Lines
    std::string coverage;            // lcov tracefile of the whole campaign
    std::vector<std::string> merge;  // sweep merge FILE...
    // Set by add_sweep. sweep() asks it whether the merge subcommand was the one typed, and if so
    // reads nothing but the file list.
    CLI::App* merge_app = nullptr;
    std::string scenario;  // the base set-up from a scenario file
    // Empty when no scenario was given or the scenario sets no EEPROM contents; sweep() then keeps
    // its all-0xFF default.
    std::optional<std::array<std::uint8_t, 256>> scenario_eeprom;
    CLI::App* app = nullptr;
};

// sweep --scenario: the image, the EEPROM contents and the faults from power-up are the
// file's. Its events would be points of their own, which a sweep makes itself.
void take_scenario(SweepArgs& a) {
    refuse_scenario_options(*a.app, {"image", "--eeprom", "--fresh-eeprom"},
                            "the image, the EEPROM and the faults");
    const emu::Scenario sc = emu::read_scenario(a.scenario);
    if (!sc.events.empty()) {
        throw InputError(sc.at(sc.events.front().line) +
                         ": event: a sweep takes a scenario's image, EEPROM and faults as its "
                         "base, not its events (its points are its own cuts and refusals)");
    }
    // A scenario without an image leaves a.board.image as the command line set it, whereas the
    // faults below are replaced as a whole.
    if (!sc.image.empty()) a.board.image = sc.image;
    // sweep() takes a non-empty path here as an EEPROM file and lets its contents override the
    // scenario's, so the path has to go.
    a.board.eeprom.clear();
    a.board.faults = sc.faults;
    a.scenario_eeprom = sc.eeprom;
}

// "1 point", "2 points".
std::string count_of(std::size_t n, const char* what) {
    // Only 1 is singular: 0 gives "0 points".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The command line's flag of the switch that throws this fault, named as the fault table
// names it.
std::string flag_for(bool emu::Faults::*fault) {
    // The switches carry a name and a test, not a member pointer, so the search runs backwards:
    // throw just this fault in a default Faults and take the first switch that reports itself on.
    emu::Faults probe;
    probe.*fault = true;
    for (const emu::FaultSwitch& s : emu::fault_switches()) {
        if (s.on(probe)) return "--" + std::string(s.name);
    }
    return "a fault switch";
}

// The workers' folders go in the system's temporary folder, and what a worker leaves
// there (its coverage, its EEPROM file when it boots from power-up) needs room: one that
// no folder can be made in, or no block written in, is refused before the first boot.
// What killed sweeps left there goes first, as it may be what fills it.
void check_temp_folder() {
    std::error_code ec;
    // The error_code form reports a bad folder through ec instead of throwing, so the message
    // below can add what TMPDIR was set to.
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        const char* env = std::getenv("TMPDIR");
        throw InputError(std::string("sweep: no folder for temporary files") +
                         (env ? std::string(" in TMPDIR=") + env : std::string()) + ": " +
                         ec.message());
    }
    try {
        emu::check_sweep_folder(tmp.string(), 4096);
    } catch (const std::system_error& e) {
        // Turned into an InputError so that a folder that cannot be used ends as an input error,
        // status 2 in the footer, with the system's reason kept in the text.
        throw InputError(std::string("sweep: ") + e.what());
    }
}

using Json = nlohmann::ordered_json;

// FNV-1a over the bytes: names a campaign's image and EEPROM contents, not a secret.
std::string hash_of(const std::uint8_t* p, std::size_t n) {
    // The offset basis and prime of 64-bit FNV. Each byte is XORed in before the multiplication,
    // which is the 1a order, and the product wraps modulo 2^64 as unsigned arithmetic does. An
    // empty input gives the basis itself. The text is 8 characters of prefix and 16 hex digits, so
    // 24 and the terminator fit the buffer.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "fnv1a64:%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// These strings are part of the --json format. kind_of compares against this same function, so
// writing and reading cannot drift apart, but a changed string makes files written earlier
// unreadable to merge.
const char* kind_name(emu::SweepPoint::Kind k) {
    switch (k) {
        case emu::SweepPoint::Kind::PowerCut:
            return "cut-us";
        case emu::SweepPoint::Kind::PowerCutInsn:
            return "cut-insn";
        case emu::SweepPoint::Kind::Nack:
            return "nack";
        case emu::SweepPoint::Kind::None:
            break;
    }
    return "none";
}

// The inverse of kind_name, by trying each kind in the list. A new kind must be added here too, or
// sweep would write lines that merge refuses.
std::optional<emu::SweepPoint::Kind> kind_of(const std::string& name) {
    for (auto k : {emu::SweepPoint::Kind::PowerCut, emu::SweepPoint::Kind::PowerCutInsn,
                   emu::SweepPoint::Kind::Nack, emu::SweepPoint::Kind::None}) {
        if (name == kind_name(k)) return k;
    }
    return std::nullopt;
}

// The ends that point_of can recognise by name. It has no other way to map a name back, and an end
// left out of this list would come back from a file as TimeLimit.
constexpr emu::BootResult::End kEnds[] = {
    emu::BootResult::End::Idle,      emu::BootResult::End::Blinking,
    emu::BootResult::End::TimeLimit, emu::BootResult::End::PowerCut,
    emu::BootResult::End::Fault,     emu::BootResult::End::Interrupted,
    emu::BootResult::End::Exit};
// Indexed by the integer value of SweepOutcome::Kind, and outcome_kind casts the index back, so
// the order here must follow the enumerators' order.
constexpr const char* kKinds[] = {"old", "new", "other"};

// One line of the --json file, which point_of reads back for merge. The index is the point's place
// in the whole campaign, not in the shard. "outcome" is text for a human reader; point_of does not
// read it.
Json point_json(std::size_t index, const emu::SweepPoint& p, const emu::SweepOutcome& o) {
    Json j;
    j["i"] = index;
    j["point"] = {{"kind", kind_name(p.kind)}, {"at", p.at}};
    // Left out for a single fault, and point_of takes the absence as no second cut.
    if (p.then != emu::SweepPoint::Kind::None) {
        j["point"]["then"] = {{"kind", kind_name(p.then)}, {"at", p.then_at}};
    }
    // A lost point has no end to name. merge refuses lost points, so the dash does not reach a
    // merged report.
    j["end"] = o.lost ? "-" : emu::BootResult::end_name(o.end);
    j["eeprom0"] = o.count;
    j["blink_code"] = o.blink_code;
    j["end_cycles"] = o.end_time;
    j["outcome"] = o.describe();
    j["kind"] = kKinds[int(o.kind)];
    j["rest_changed"] = o.rest_changed;
    j["unreadable"] = o.unreadable;
    j["lost"] = o.lost;
    j["model_flags"] = o.model_flags;
    // For a pair, the first boot's result and the second's are kept apart beside the overall kind.
    // The presence of "first" is what tells point_of to set pair again, so these fields go
    // together.
    if (o.pair) {
        j["first"] = {{"kind", kKinds[int(o.first_kind)]}, {"eeprom0", o.first_count}};
        j["then_kind"] = kKinds[int(o.then_kind)];
    }
    return j;
}

// The inverse of indexing kKinds; 3 is that table's length. The exception is caught in merge,
// which adds the file and the line number.
emu::SweepOutcome::Kind outcome_kind(const std::string& s) {
    for (int k = 0; k < 3; ++k) {
        if (s == kKinds[k]) return emu::SweepOutcome::Kind(k);
    }
    throw std::runtime_error("an outcome kind '" + s + "'");
}

// One point's line back: throws (nlohmann's errors included) when it is not one.
std::pair<emu::SweepPoint, emu::SweepOutcome> point_of(const Json& j) {
    emu::SweepPoint p;
    // at() throws on a missing key and get() on a wrong type, so a damaged line ends in an
    // exception here rather than in a half-filled point.
    const auto kind = kind_of(j.at("point").at("kind").get<std::string>());
    if (!kind) throw std::runtime_error("a point's kind");
    p.kind = *kind;
    p.at = j.at("point").at("at").get<std::uint64_t>();
    // The test must come first: operator[] on a const JSON object requires the key to exist,
    // unlike at().
    if (j.at("point").contains("then")) {
        const auto then = kind_of(j["point"]["then"].at("kind").get<std::string>());
        if (!then) throw std::runtime_error("a second fault's kind");
        p.then = *then;
        p.then_at = j["point"]["then"].at("at").get<std::uint64_t>();
    }
    emu::SweepOutcome o;
    o.lost = j.at("lost").get<bool>();
    const std::string end = j.at("end").get<std::string>();
    // The value kept when the name matches no entry of kEnds, as with the dash of a lost point.
    o.end = emu::BootResult::End::TimeLimit;
    for (auto e : kEnds) {
        if (end == emu::BootResult::end_name(e)) o.end = e;
    }
    o.count = j.at("eeprom0").get<std::uint8_t>();
    o.blink_code = j.at("blink_code").get<std::int16_t>();
    o.end_time = j.at("end_cycles").get<sim::Cycles>();
    o.kind = outcome_kind(j.at("kind").get<std::string>());
    o.rest_changed = j.at("rest_changed").get<bool>();
    o.unreadable = j.at("unreadable").get<bool>();
    o.model_flags = j.at("model_flags").get<std::uint16_t>();
    // then_kind is read with at(), so a line that has "first" but lacks it is refused.
    if (j.contains("first")) {
        o.pair = true;
        o.first_kind = outcome_kind(j["first"].at("kind").get<std::string>());
        o.first_count = j["first"].at("eeprom0").get<std::uint8_t>();
        o.then_kind = outcome_kind(j.at("then_kind").get<std::string>());
    }
    return {p, o};
}

// Each acknowledge becomes a bare triple of time, value and address flag. merge reads them back by
// position, so the order here and there must stay the same.
Json survey_json(const emu::BootSurvey& s) {
    Json acks = Json::array();
    for (const emu::AckPhase& a : s.acks) acks.push_back({a.time, a.value, a.address});
    return acks;
}

// The part of a sweep's output that depends on nothing but its outcomes: what a merge
// of its shards prints, byte for byte.
std::string report_text(const std::string& title, const std::vector<emu::SweepPoint>& points,
                        const emu::SweepReport& report, const emu::BootSurvey& survey,
                        bool every_point) {
    // sweep() does not call this: it prints the title before the boots and the rest after them,
    // with the same line breaks. A change to the layout here must be made in its two printf calls
    // as well, or a merged report stops matching a single run's.
    return title + "\n\n" + emu::sweep_table(points, report, survey, every_point) +
           "\noutcomes:\n" + emu::sweep_histogram(report);
}

// The closing verdict, as a status: 1 with a line when some outcome is neither old nor new.
int verdict(const emu::SweepReport& report) {
    // Only Other counts against the campaign; old and new are both good ends. The line goes to
    // stderr, so stdout holds the same report whichever status follows.
    std::size_t other = 0;
    for (const emu::SweepOutcome& o : report.outcomes) {
        if (o.kind == emu::SweepOutcome::Kind::Other) ++other;
    }
    if (other > 0) {
        std::fprintf(stderr,
                     "vboard: sweep: %zu of %zu points left neither the old count nor the new\n",
                     other, report.outcomes.size());
        return kExitBlink;
    }
    return kExitOk;
}

// The default, 1/1, is the whole campaign: shard_range then gives [0, total), and a run without
// --shard writes "1/1" in its header, which merge accepts as a complete set.
struct Shard {
    std::size_t k = 1, n = 1;
};

// K/N, 1 <= K <= N.
Shard parse_shard(const std::string& s) {
    // Used for the option and for the "shard" field of a file's header. From the option the
    // ValidationError is a command-line error; from a header, merge catches it and names the file
    // and line. "2/3" splits at the slash into K = 2 and N = 3.
    Shard sh;
    const std::size_t slash = s.find('/');
    if (slash == std::string::npos)
        throw CLI::ValidationError("--shard", "takes K/N, not '" + s + "'");
    // The upper limit also keeps the product K times P in shard_range small: with K at most a
    // million, a 64-bit size_t holds it for up to some 18 million million points.
    sh.k = std::size_t(parse_count("--shard", s.substr(0, slash), 1, 1'000'000));
    sh.n = std::size_t(parse_count("--shard", s.substr(slash + 1), 1, 1'000'000));
    if (sh.k > sh.n) throw CLI::ValidationError("--shard", "K must not exceed N, not '" + s + "'");
    return sh;
}

// Shard K of N takes the points [(K-1)P/N, KP/N): neighbouring runs, in order.
std::pair<std::size_t, std::size_t> shard_range(const Shard& sh, std::size_t total) {
    // Multiplying before dividing makes one shard's end the next one's start, with no gap or
    // overlap. 10 points in 3 shards give [0, 3), [3, 6) and [6, 10). With more shards than points
    // some are empty: 2 points in 3 shards give [0, 0), [0, 1) and [1, 2). K <= N keeps the end
    // within P.
    return {(sh.k - 1) * total / sh.n, sh.k * total / sh.n};
}

// What the campaign is, for its shards to agree on: every option that changes a point or
// its outcome, spelt as given.
std::string campaign_options(const SweepArgs& a) {
    // The order is fixed here, so the order on the command line does not matter, but the spelling
    // of a range does, as merge compares this text exactly. --jobs, --shard, --json and --coverage
    // are left out because shards may differ in them without changing an outcome.
    std::string o;
    auto add = [&](const std::string& s) { o += (o.empty() ? "" : " ") + s; };
    if (!a.cut_spec.empty()) add("--power-cut " + a.cut_spec);
    if (!a.insn_cuts.empty()) add("--power-cut-insn " + a.insn_cuts);
    if (a.nack) add("--nack");
    if (!a.then_cuts.empty()) add("--then-power-cut " + a.then_cuts);
    if (!a.then_insn_cuts.empty()) add("--then-power-cut-insn " + a.then_insn_cuts);
    // Faults that came from a scenario are listed as well, since take_scenario has put them in
    // board.faults by now.
    for (const emu::FaultSwitch& f : emu::fault_switches()) {
        if (f.on(a.board.faults)) add("--" + std::string(f.name));
    }
    if (a.board.faults.write_cycle_ms) {
        char ms[64];
        // 17 significant digits tell any two different doubles apart, so shards run with nearly
        // equal values are not taken for one campaign.
        std::snprintf(ms, sizeof ms, "%.17g", *a.board.faults.write_cycle_ms);
        add(std::string("(write cycle ") + ms + " ms)");
    }
    char limit[64];
    std::snprintf(limit, sizeof limit, "--limit %.17g", a.board.limit_ms);
    add(limit);
    if (a.board.no_skip) add("--no-skip");
    // Changes the table, not an outcome. It is recorded because merge looks for this very text in
    // the options to choose the same form of table.
    if (a.every_point) add("--every-point");
    return o;
}

// Reads the files one after another: the header is checked against the first file's, then each
// point is put at its campaign index, then the shard is checked for gaps. Only when every shard is
// there is the report printed. A problem with the files ends in an InputError before any output.
int merge(const std::vector<std::string>& files) {
    struct Part {
        std::string file;
        Json header;
        Shard shard;
    };
    std::vector<Part> parts;
    std::vector<emu::SweepPoint> points;
    emu::SweepReport report;
    // Doubles as the mark of a filled place: an empty string means that no file gave the point
    // yet.
    std::vector<std::string> seen;  // which file gave each point
    // The first file's header without its shard, null until that header is read. The other headers
    // are compared with it.
    Json campaign;
    std::size_t total = 0, shards = 0;
    for (const std::string& file : files) {
        std::ifstream in(file);
        if (!in) throw InputError("sweep merge: cannot read " + file);
        std::string line;
        // The number of the line being read, for error messages; still 0 after the loop when the
        // file had no line.
        std::size_t n = 0;
        Part part{file, {}, {}};
        try {
            while (std::getline(in, line)) {
                ++n;
                const Json j = Json::parse(line);
                if (n == 1) {
                    part.header = j;
                    // The format's number, written by sweep(). A first line without it counts as 0
                    // and is refused; one that is JSON but not an object makes value() throw, with
                    // the same result.
                    if (j.value("vboard-sweep", 0) != 1)
                        throw std::runtime_error("no sweep header");
                    part.shard = parse_shard(j.at("shard").get<std::string>());
                    // The shard is the one field that may differ between files of a campaign, so
                    // it is removed and the rest compared whole, title and acknowledges included.
                    Json same = j;
                    same.erase("shard");
                    if (campaign.is_null()) {
                        campaign = same;
                        // The first header sizes the three arrays, before any point is stored.
                        // Later headers must agree on the number of points, so the arrays need no
                        // resizing.
                        total = j.at("points").get<std::size_t>();
                        shards = part.shard.n;
                        points.resize(total);
                        report.outcomes.resize(total);
                        seen.resize(total);
                    } else if (same != campaign || part.shard.n != shards) {
                        // Names one difference, the last that matches: another image hides another
                        // EEPROM, which hides another point list, as a different image may well
                        // change the points too. A different number of shards goes before all of
                        // them, and "options" stays when none of these differs.
                        std::string what = "options";
                        const std::pair<const char*, const char*> keys[] = {
                            {"points", "point list"}, {"eeprom", "EEPROM"}, {"image", "image"}};
                        for (const auto& [key, name] : keys) {
                            if (same.value(key, Json()) != campaign.value(key, Json())) what = name;
                        }
                        if (part.shard.n != shards) what = "number of shards";
                        throw InputError("sweep merge: " + file + " is of another campaign than " +
                                         parts.front().file + ": another " + what);
                    }
                    // parts holds just the files already read in full, so this compares with
                    // earlier files only and refuses a doubled shard before reading its points.
                    for (const Part& p : parts) {
                        if (p.shard.k == part.shard.k) {
                            throw InputError("sweep merge: shard " + std::to_string(part.shard.k) +
                                             "/" + std::to_string(shards) +
                                             " comes twice: " + p.file + " and " + file);
                        }
                    }
                    continue;
                }
                const std::size_t i = j.at("i").get<std::size_t>();
                // The same arithmetic as the run that wrote the file. The check below also guards
                // the indexing: the range's end is at most total, so an index that passes is
                // within seen, points and outcomes.
                const auto [from, to] = shard_range(part.shard, total);
                if (i < from || i >= to) throw std::runtime_error("a point outside its shard");
                if (!seen[i].empty())
                    throw std::runtime_error("point " + std::to_string(i) + " twice");
                auto [p, o] = point_of(j);
                // A shard whose worker failed still writes its file, with such points marked. The
                // report would be incomplete with them, so the shard has to be run again.
                if (o.lost) {
                    throw InputError("sweep merge: " + file + ": shard " +
                                     std::to_string(part.shard.k) + "/" + std::to_string(shards) +
                                     " did not run point " + std::to_string(i));
                }
                points[i] = p;
                report.outcomes[i] = o;
                seen[i] = file;
            }
        } catch (const InputError&) {
            // These messages already name the file and the cause, so they pass unchanged instead
            // of being reported as a malformed line.
            throw;
        } catch (const std::exception& e) {
            throw InputError("sweep merge: " + file + ":" + std::to_string(n) +
                             ": not a line of a sweep's --json: " + e.what());
        }
        // Must come before the range check: without a header, part.shard is still the default 1/1
        // and says nothing about the file.
        if (n == 0) throw InputError("sweep merge: " + file + " is empty");
        const auto [from, to] = shard_range(part.shard, total);
        // A file that ends early at a line's end parses without an error, so the gap shows only
        // here, as the first index of the shard's range that was not filled.
        for (std::size_t i = from; i < to; ++i) {
            if (seen[i].empty()) {
                throw InputError("sweep merge: " + file + " (shard " +
                                 std::to_string(part.shard.k) + "/" + std::to_string(shards) +
                                 ") lacks point " + std::to_string(i) + ": cut short?");
            }
        }
        parts.push_back(std::move(part));
    }
    std::string missing;
    // Each file has passed with the same N and a K of its own, so what can still be wrong is a K
    // that no file has. All of them are listed at once, as in "2/4, 3/4".
    for (std::size_t k = 1; k <= shards; ++k) {
        const bool have =
            std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.shard.k == k; });
        if (!have)
            missing +=
                (missing.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(shards);
    }
    if (!missing.empty()) throw InputError("sweep merge: shard " + missing + " missing");
    // Only the acknowledges are rebuilt. The clean boot's idle and write times are already words
    // in the title, which is taken from the header as it stands.
    emu::BootSurvey survey;
    for (const Json& a : campaign.at("acks")) {
        survey.acks.push_back(
            {a.at(0).get<sim::Cycles>(), a.at(1).get<std::uint8_t>(), a.at(2).get<bool>()});
    }
    const std::string title = campaign.at("title").get<std::string>();
    const bool every_point =
        campaign.at("options").get<std::string>().find("--every-point") != std::string::npos;
    std::fputs(report_text(title, points, report, survey, every_point).c_str(), stdout);
    check_stdout();
    return verdict(report);
}

// Runs in an order that refuses early: options, paths and folders first, then the clean boot, then
// the list of points that depends on it, then the boots, and last the output files and the status.
// The arguments are taken by value because a scenario rewrites them.
int sweep(SweepArgs a) {
    if (a.merge_app && a.merge_app->parsed()) return merge(a.merge);
    if (!a.scenario.empty()) take_scenario(a);
    // The second cuts do not count here: they only multiply first points.
    if (a.cuts.empty() && a.insn_cuts.empty() && !a.nack)
        throw InputError("sweep: nothing to sweep: give --power-cut, --power-cut-insn or --nack");
    const Shard shard = a.shard.empty() ? Shard{} : parse_shard(a.shard);
    // The checked path is used for the file itself, while messages keep the spelling the user
    // gave.
    const std::string json_file = a.json.empty() ? "" : check_output(a.json, "--json file");
    // An output that is also an input would replace it at the end of the sweep, so this and the
    // next check refuse it before anything is written.
    if (!json_file.empty() && !a.board.eeprom.empty() && same_file(json_file, a.board.eeprom)) {
        throw InputError("--json: " + a.json + " is the EEPROM file");
    }
    if (!json_file.empty() && same_file(json_file, a.board.image)) {
        throw InputError("--json: " + a.json + " is the image");
    }
    check_temp_folder();
    const emu::Image img = emu::load_image(a.board.image);
    // The campaign's coverage: the clean boot's in this process, each worker's in a file
    // of its folder, added up here.
    std::optional<emu::DebugInfo> debug;
    // Declared before config because config keeps a pointer to it and lambdas that refer to it; it
    // must outlive them and must not be emplaced again once the observer is set.
    std::optional<emu::Coverage> coverage;
    if (!a.coverage.empty()) {
        check_output(a.coverage, "coverage file");
        if (same_file(a.coverage, a.board.image) ||
            (!json_file.empty() && same_file(a.coverage, json_file)))
            throw InputError("--coverage: " + a.coverage + " is another file of the sweep");
        // Read before the first boot, so that an image without usable debug information is refused
        // at once and not after the whole campaign.
        try {
            debug = emu::read_debug_info(a.board.image);
        } catch (const emu::DebugInfoError& e) {
            throw InputError(std::string("--coverage: ") + e.what());
        }
        coverage.emplace(img);
    }

    emu::SweepConfig config;
    // Three sources, each overriding the one before: all 0xFF, the scenario's contents, the EEPROM
    // file. take_scenario clears the file's path, so the last two do not meet.
    config.before.fill(0xFF);
    if (a.scenario_eeprom) config.before = *a.scenario_eeprom;
    if (!a.board.eeprom.empty()) {
        // Read through the checks run makes (a regular 256-byte file no board is using);
        // never written. Shards on one machine read it side by side.
        const emu::EepromFile file(a.board.eeprom, a.board.fresh, true);
        // A copy, so the file object can go at the end of this block and the boots do not depend
        // on it.
        config.before = file.contents();
    }
    config.boot = board_boot(a.board);
    config.boot.time_limit_ms = a.board.limit_ms;
    config.boot.interrupted = interrupted();
    if (coverage) {
        // Set before the survey below, so the clean boot is counted too. The two lambdas must
        // agree on the name "coverage" in the worker's folder, as one writes what the other adds
        // up.
        config.boot.observer = &*coverage;
        config.worker_done = [&](const std::string& dir) { coverage->save(dir + "/coverage"); };
        config.collect = [&](const std::string& dir) { coverage->add_saved(dir + "/coverage"); };
    }

    // The clean boot. Its instruction count bounds the instruction cuts, its acknowledges become
    // the NACK points, and its times go in the title, so no point list can be finished before it.
    const emu::BootSurvey survey = emu::survey(img, config);
    std::vector<emu::SweepPoint> points = a.cuts;
    // Shared by first and second cuts. For second cuts too, the range is checked against the clean
    // boot's length, not that of the boot after the first fault.
    auto insn_points = [&](const std::string& spec, const char* option) {
        std::string why;
        const auto p = emu::parse_insn_cuts(spec, survey.instructions, why);
        if (!p) throw InputError(std::string(option) + ": " + why + ", not '" + spec + "'");
        return *p;
    };
    if (!a.insn_cuts.empty()) {
        const auto insn = insn_points(a.insn_cuts, "--power-cut-insn");
        points.insert(points.end(), insn.begin(), insn.end());
    }
    // Counted here, between the cuts and the NACKs, so that the title can give each its own
    // number. Both counts are taken before second cuts multiply the list and before a shard takes
    // its part.
    const std::size_t cuts = points.size();
    std::size_t nacks = 0;
    if (a.nack) {
        for (const emu::SweepPoint& p : emu::nack_points(survey)) points.push_back(p);
        nacks = survey.acks.size();
    }
    if (points.empty()) {
        // Only --nack can give no point: a clean boot that no device acknowledges in.
        const emu::Faults& f = a.board.faults;
        char limit[64];
        std::snprintf(limit, sizeof limit, "none came within --limit %g ms", a.board.limit_ms);
        // The first reason that holds is given. The two faults come first because they explain the
        // silence better than its effects do, a boot that idles or one that reaches the limit.
        const std::string why =
            f.no_eeprom   ? "no device answers with " + flag_for(&emu::Faults::no_eeprom)
            : f.sda_low   ? "the bus is held with " + flag_for(&emu::Faults::sda_low)
            : survey.idle ? "it idled without one"
                          : limit;
        throw InputError("sweep: nothing to sweep: a clean boot has no acknowledge to refuse (" +
                         why + ")");
    }
    std::vector<emu::SweepPoint> seconds;
    if (!a.then_cuts.empty()) {
        std::string why;
        const auto p = emu::parse_power_cuts(a.then_cuts, why);
        if (!p) throw InputError("--then-power-cut: " + why + ", not '" + a.then_cuts + "'");
        seconds = *p;
    }
    if (!a.then_insn_cuts.empty()) {
        const auto insn = insn_points(a.then_insn_cuts, "--then-power-cut-insn");
        seconds.insert(seconds.end(), insn.begin(), insn.end());
    }
    // Checked on the product, before the combined list takes memory: 4,000 points with 3,000
    // second cuts would be 12,000,000 and are refused.
    if (!seconds.empty() && points.size() * seconds.size() > 10'000'000) {
        throw InputError("sweep: more than 10000000 points with the second cuts");
    }
    points = emu::with_second_cuts(points, seconds);

    // The title goes in the --json header, where merge compares it between shards and prints it
    // again. So it may hold only what is the same in each shard: the shard's own range is printed
    // on a line of its own and the timing at the end.
    std::string title = "sweep: " + count_of(cuts, "power cut") + " and " + count_of(nacks, "NACK");
    if (!seconds.empty()) title += ", each then with " + count_of(seconds.size(), "second cut");
    char line[160];
    std::snprintf(line, sizeof line, " from EEPROM[0] = %u", config.before[0]);
    title += line;
    if (survey.idle) {
        std::snprintf(line, sizeof line, "; a clean boot idles at %.3f ms",
                      double(*survey.idle) / double(sim::kCyclesPerMs));
        title += line;
    }
    // Added only when the clean boot's write has both a start and an end.
    if (survey.write_start && survey.write_end) {
        std::snprintf(line, sizeof line, ", writes from %.3f to %.3f ms",
                      double(*survey.write_start) / double(sim::kCyclesPerMs),
                      double(*survey.write_end) / double(sim::kCyclesPerMs));
        title += line;
    }
    std::printf("%s\n", title.c_str());
    // Kept before the list is cut down to the shard: the header needs the campaign's number of
    // points, from which merge works out the ranges again.
    const std::size_t total = points.size();
    const auto [from, to] = shard_range(shard, total);
    if (shard.n > 1) {
        // The range is half-open but printed with its last point: [3, 6) of 10 reads "points 3 to
        // 5 of 10". An empty range has no last point, and to - 1 would wrap round at 0.
        std::printf("shard %zu/%zu: points %zu to %zu of %zu\n", shard.k, shard.n, from,
                    to == from ? from : to - 1, total);
        // From here on points holds the shard's part alone, so position i in it is point from + i
        // of the campaign.
        points = std::vector<emu::SweepPoint>(points.begin() + std::ptrdiff_t(from),
                                              points.begin() + std::ptrdiff_t(to));
    }
    check_stdout();

    // A long sweep on a terminal says how far it is, on one line it keeps rewriting; into
    // a file or a pipe nothing of the kind goes. VBOARD_PROGRESS_AFTER_MS (2000 unless set)
    // is how long a sweep runs before the line appears.
    bool progress_shown = false;
    if (::isatty(STDERR_FILENO) == 1) {
        long after_ms = 2000;
        if (const char* e = std::getenv("VBOARD_PROGRESS_AFTER_MS")) {
            char* end = nullptr;
            // Taken only if the whole text is a number and not negative: "500" counts, while
            // "500ms", "-1" or an empty value leave the 2000.
            const long v = std::strtol(e, &end, 10);
            if (end != e && *end == '\0' && v >= 0) after_ms = v;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto next = t0 + std::chrono::milliseconds(after_ms);
        const std::size_t all = points.size();
        // mutable because next moves on with each line shown. progress_shown is held by reference,
        // so that the code after the sweep knows whether there is a line to erase.
        config.progress = [t0, next, all, &progress_shown](std::size_t done) mutable {
            const auto now = std::chrono::steady_clock::now();
            // The test for 0 also keeps the rate above zero, as the time left is divided by it.
            if (now < next || done == 0) return;
            next = now + std::chrono::milliseconds(500);
            const double secs = std::chrono::duration<double>(now - t0).count();
            // The average since the start. 300 of 1000 points in 3 s is 100 points/s; the 700 left
            // take 7 s, shown as "0:07 left".
            const double rate = double(done) / secs;
            const long long left = std::llround(double(all - done) / rate);
            // The carriage return and the erase sequence clear the last line first, so a shorter
            // one leaves no remains. With no newline at the end, the flush is there to make it
            // appear at once.
            std::fprintf(stderr,
                         "\r\033[Ksweep: %zu of %zu points, %.0f points/s, %lld:%02lld left", done,
                         all, rate, left / 60, left % 60);
            std::fflush(stderr);
            progress_shown = true;
        };
    }
    emu::SweepReport report;
    // A shard can be empty when there are more shards than points. It runs nothing and its file
    // holds just the header, which merge accepts because the shard's range asks for no point.
    if (!points.empty()) report = emu::sweep(img, config, points, a.jobs);
    // Erased before the report, so that the table does not start behind a stale progress line on
    // the same terminal.
    if (progress_shown) std::fputs("\r\033[K", stderr);
    std::printf("\n%s\noutcomes:\n%s",
                emu::sweep_table(points, report, survey, a.every_point).c_str(),
                emu::sweep_histogram(report).c_str());
    std::size_t lost = 0;
    for (const emu::SweepOutcome& o : report.outcomes) {
        if (o.lost) ++lost;
    }
    // Points that really ran: the base for the speed below and for the count in the interruption
    // message.
    const std::size_t ran = points.size() - lost;
    std::printf("\n%s in %.2f s on %s: %.0f boots per second\n", count_of(ran, "point").c_str(),
                report.wall_seconds, count_of(std::size_t(report.workers), "worker").c_str(),
                report.wall_seconds > 0 ? double(ran) / report.wall_seconds : 0.0);
    check_stdout();
    // A worker that failed took its part of the coverage with it.
    if (coverage && report.failed == 0) {
        // Written in full under another name first; the file asked for is touched only by
        // put_in_place, after the writing has succeeded.
        const std::string part = part_of(a.coverage);
        try {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << coverage->lcov(*debug, "vboard-sweep");
            // Closed before the test because buffered data may fail only when flushed. A stream
            // does not throw by default, so the failure is turned into an exception here for the
            // handler below.
            out.close();
            if (!out) throw std::runtime_error("write failed");
        } catch (const std::exception& e) {
            throw output_error(a.coverage, "coverage file", part, e);
        }
        put_in_place(part, a.coverage, "coverage file");
        std::printf("coverage: %s\n", a.coverage.c_str());
    }
    // Reached after an interruption or a failed worker too, so what was done is kept. Points that
    // did not run are marked as lost, and merge refuses them by number.
    if (!json_file.empty()) {
        const std::string part = part_of(json_file);
        try {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            Json header;
            // The header must be the first line, with this number in it, and of its fields only
            // "shard" may differ between the shards of a campaign: merge compares the others.
            header["vboard-sweep"] = 1;
            header["image"] = hash_of(img.flash.data(), img.flash.size());
            header["eeprom"] = hash_of(config.before.data(), config.before.size());
            header["options"] = campaign_options(a);
            header["points"] = total;
            header["title"] = title;
            header["acks"] = survey_json(survey);
            header["shard"] = std::to_string(shard.k) + "/" + std::to_string(shard.n);
            out << header.dump() << '\n';
            for (std::size_t i = 0; i < points.size(); ++i) {
                // The campaign's index, not the shard's: the first line of a shard with the range
                // [3, 6) has "i" 3.
                out << point_json(from + i, points[i], report.outcomes[i]).dump() << '\n';
            }
            out.close();
            if (!out) throw std::runtime_error("write failed");
        } catch (const std::exception& e) {
            throw output_error(json_file, "--json file", part, e);
        }
        put_in_place(part, json_file, "--json file");
    }
    // Asked before the lost points, so that a sweep stopped by a signal ends with 128+N and not as
    // a worker's failure. The verdict on the outcomes comes last, as it means something only for a
    // sweep that ran to its end.
    if (report.interrupted || caught_signal()) {
        std::fprintf(stderr, "vboard: sweep interrupted after %zu of %s\n", ran,
                     count_of(points.size(), "point").c_str());
        return kExitSignal + caught_signal();
    }
    if (lost > 0 || report.failed > 0) {
        const std::string what = lost > 0
                                     ? std::to_string(lost) + " points were lost with their worker"
                                     : count_of(std::size_t(report.failed), "worker") + " failed";
        std::fprintf(stderr, "vboard: sweep: %s%s\n", what.c_str(),
                     coverage ? "; no coverage file written" : "");
        return kExitInternal;
    }
    return verdict(report);
}

}  // namespace

// Declares the options and hands back the subcommand with the function that runs it. Nothing is
// loaded or booted here, as this is called before the command line is parsed.
Command add_sweep(CLI::App& app) {
    // Shared because the options keep references to its fields and are parsed after this function
    // has returned. The returned function holds a copy of the pointer, which keeps the fields
    // alive until then.
    auto a = std::make_shared<SweepArgs>();
    CLI::App* sub = app.add_subcommand(
        "sweep", "a fault campaign: one boot per power cut or refused acknowledge");
    // The statuses told here are those that verdict() and the end of sweep() return, so the text
    // must change with them.
    sub->footer(
        "Every point is a boot of its own from the same EEPROM contents, side by side on one\n"
        "worker process per core, each taken up in memory from the clean boot's snapshot\n"
        "nearest before its fault, its EEPROM a copy in memory: the EEPROM file is read, never\n"
        "written. A point's outcome is old (the EEPROM holds what it held), new (byte 0 moved\n"
        "on by one, nothing else changed) or OTHER (anything else, a core fault or --limit\n"
        "reached included), with the blink code when one showed; with a second cut, the\n"
        "first boot's and then the second's, judged against what the first left. The faults\n"
        "listed above hold for every point. `vboard sweep merge --help` tells how shards come "
        "together.\n\n"
        "exit status: 0 every outcome old or new; 1 some outcome neither; 2 an input error\n"
        "(nothing to sweep, a temporary folder, TMPDIR, that no folder or file can be made\n"
        "in included, with the system's reason); 4 a worker failed (its reason said, and\n"
        "no --coverage file written); 128+N interrupted by signal N, sent to the sweep or\n"
        "to its whole process group, the report then counting the points done.");
    // Comes first because get_option below throws for an option that has not been added yet.
    add_board_options(*sub, a->board);
    // A sweep reads the file at most: nothing of it is replaced.
    sub->get_option("--fresh-eeprom")
        ->description(
            "every point starts from an all-0xFF EEPROM, whatever the file holds (it "
            "is not read, and a sweep never writes it)");
    sub->add_option_function<std::string>(
           "--power-cut",
           [a](const std::string& s) {
               // Parsed while the command line is read, as microseconds need no clean boot to be
               // checked. Both forms are kept: the points to run, and the text for the header that
               // merge compares.
               std::string why;
               const auto points = emu::parse_power_cuts(s, why);
               if (!points) throw CLI::ValidationError("--power-cut", why + ", not '" + s + "'");
               a->cuts = *points;
               a->cut_spec = s;
           },
           "power goes away at FROM, FROM+STEP, ... up to TO simulated microseconds")
        ->type_name("FROM:TO:STEP");
    // Kept as text until the survey gives the number of instructions that the range, or "all", is
    // measured against.
    sub->add_option("--power-cut-insn", a->insn_cuts,
                    "power goes just before instruction FROM, FROM+STEP, ... up to TO (counted "
                    "from power-up), or before every instruction of a clean boot (all)")
        ->type_name("FROM:TO:STEP|all");
    sub->add_flag("--nack", a->nack,
                  "the EEPROM refuses each acknowledge of a clean boot in turn, once");
    add_count(*sub, "--jobs", a->jobs, 1, 1024, "worker processes (default: one per core)");
    sub->add_flag("--every-point", a->every_point,
                  "one row per point (default: neighbouring cuts with one outcome share a row)");
    sub->add_option("--then-power-cut", a->then_cuts,
                    "a second power cut at each of these microseconds of the boot that follows "
                    "every first point, from what that one left")
        ->type_name("FROM:TO:STEP");
    sub->add_option("--then-power-cut-insn", a->then_insn_cuts,
                    "a second power cut just before each of these instructions of that boot")
        ->type_name("FROM:TO:STEP|all");
    sub->add_option_function<std::string>(
           "--shard",
           [a](const std::string& s) {
               parse_shard(s);  // refused here, before anything runs
               a->shard = s;
           },
           "run only part K of N of the points: [(K-1)P/N, KP/N) of the P points in "
           "order, for one machine of many")
        ->type_name("K/N");
    sub->add_option("--json", a->json,
                    "write every point's outcome here, one JSON line each after a header naming "
                    "the image, the EEPROM contents, the options and the shard")
        ->type_name("FILE");
    sub->add_option("--coverage", a->coverage,
                    "write the lines, functions and branches the whole campaign ran as one lcov"
                    " tracefile (the image must be the ELF)")
        ->type_name("FILE");
    // A subcommand of sweep itself, so both share one run function; sweep() tells them apart by
    // whether this one was parsed.
    a->merge_app = sub->add_subcommand(
        "merge",
        "the report of a campaign's shards, from their --json files, as one run prints it");
    // Being required, the list has at least one file, and merge() relies on that: without a first
    // header it would have no campaign to report.
    a->merge_app->add_option("files", a->merge, "the shards' --json files")
        ->required()
        ->type_name("FILE...");
    a->merge_app->footer(
        "The files must be of one campaign (one image, EEPROM contents and options) and hold\n"
        "every shard once: else status 2 and a line naming the shard missing, doubled or\n"
        "foreign. Otherwise the report and the status of the run on one machine: 0 every\n"
        "outcome old or new, 1 some outcome neither.");
    sub->add_option("--scenario", a->scenario,
                    "take the image, the EEPROM contents and the faults from a scenario file "
                    "(one without events; see README)")
        ->type_name("FILE");
    // take_scenario needs the subcommand to see which options were given beside --scenario.
    a->app = sub;
    add_fault_options(*sub, a->board.faults, false);
    // Signals are caught before the sweep starts, so that an interruption during the clean boot is
    // noticed as well. sweep() works on a copy of the arguments.
    return {sub, [a] {
                catch_signals();
                return sweep(*a);
            }};
}

}  // namespace vboard

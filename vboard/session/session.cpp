/*
 * Takes an emulated board from power-up to a collected result. A Session keeps the EEPROM's bytes
 * between power-ups: power_on builds a new board, recorders and core around them, the two run
 * methods advance the core and turn a thrown CoreFault into a stored one, and power_off copies the
 * array back. RunEnd judges when a run is over, and finish removes the power, collects the result
 * and writes the files. run_boot joins these for boot, run_on and boot_from, which differ in how
 * the session came to be powered.
 */
#include "vboard/session/session.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "sim/board.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/core/symbols.hpp"
#include "vboard/session/eeprom-file.hpp"
#include "vboard/session/snapshot.hpp"
#include "vboard/views/bus_decode.hpp"
#include "vboard/views/vcd.hpp"

namespace emu {

namespace {

// Rounds to the nearest cycle instead of truncating, so a length whose double falls just short of
// a whole cycle does not lose one.
sim::Cycles ms_to_cycles(double ms) {
    return sim::Cycles(std::llround(ms * double(sim::kCyclesPerMs)));
}

// The image's semihosting text, as it comes. A failed write is the stream's error, which
// the command line reports at the end.
void write_stdout(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

}  // namespace

// The symbol's size decides how many codes there are, one byte each.
std::vector<std::uint8_t> beep_codes_of(const Image& image) {
    if (auto s = fw_symbol(image, FwSymbol::BeepCodes)) return image.bytes(s->value, s->size);
    return {kDefaultBeepCodes.begin(), kDefaultBeepCodes.end()};
}

const char* BootResult::end_name(End e) {
    switch (e) {
        case End::Idle:
            return "idle";
        case End::Blinking:
            return "blinking";
        case End::TimeLimit:
            return "time limit";
        case End::PowerCut:
            return "power cut";
        case End::Fault:
            return "core fault";
        case End::Interrupted:
            return "interrupted";
        case End::Exit:
            return "exit";
    }
    // Reached only with a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new End lacks a name.
    return "?";
}

// The time shown is the moment of parking for an Idle end and the end of the run otherwise. A core
// that parked at 12 ms and ran on for 5 ms more is reported at 12 ms, though end_time is 17 ms.
std::string BootResult::summary() const {
    char buf[512];
    const bool at_idle = this->end == End::Idle && idle_time;
    const double ms = double(at_idle ? *idle_time : end_time) / double(sim::kCyclesPerMs);
    std::string fl;
    for (const auto& [kind, e] : flags) {
        if (!fl.empty()) fl += ", ";
        fl += kind + " x" + std::to_string(e.count);
    }
    std::string end = end_name(this->end);
    if (this->end == End::Exit) end += " " + std::to_string(exit_status);
    // parked_in_entry starts true and is only judged when the image has the entry symbol, so an
    // image without it gets no such note.
    if (idle_time && !parked_in_entry) {
        char at[64];
        std::snprintf(at, sizeof at, " (parked at 0x%08X, outside entry)", parked_pc);
        end += at;
    }
    // The core parked but something else ended the run, as with stop_at_idle off: the headline
    // time is then the end, and the parking time is added here.
    if (idle_time && !at_idle) {
        char at[64];
        std::snprintf(at, sizeof at, " (idle from %.3f ms)",
                      double(*idle_time) / double(sim::kCyclesPerMs));
        end += at;
    }
    std::snprintf(buf, sizeof buf,
                  "%s at %.3f ms | %llu instructions | %llu SysTicks | stack %u bytes | "
                  "flags: %s | trace %016llx",
                  end.c_str(), ms,
                  static_cast<unsigned long long>(at_idle ? instructions_to_idle : instructions),
                  static_cast<unsigned long long>(systicks), stack_high_water,
                  fl.empty() ? "none" : fl.c_str(), static_cast<unsigned long long>(trace_hash));
    return buf;
}

std::string BootResult::flag_lines() const {
    std::string out;
    for (const auto& [kind, e] : flags) {
        out += "flag " + kind + " x" + std::to_string(e.count);
        if (!e.first_detail.empty()) out += ": " + e.first_detail;
        out += '\n';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> font_of(const Image& image) {
    // Ties the symbol's permitted size to kFontBytes at build time: changing one without the other
    // stops the build.
    static_assert(firmware_symbol(FwSymbol::Font).min_size == kFontBytes &&
                  firmware_symbol(FwSymbol::Font).max_size == kFontBytes);
    auto s = fw_symbol(image, FwSymbol::Font);
    if (!s) return std::nullopt;
    return image.bytes(s->value, s->size);
}

namespace {

// The order here is the order of every listing. Lambdas without captures convert to the plain
// function pointers FaultSwitch holds. nack_at and power_cut_us have no entry; they are set
// through a whole Faults.
constexpr FaultSwitch kFaultSwitches[] = {
    {"no-eeprom", "EEPROM absent", "no device answers on the I2C bus",
     [](const Faults& f) { return f.no_eeprom; }, [](Faults& f, bool on) { f.no_eeprom = on; }},
    {"nack-word", "NACK of the word address", "the EEPROM refuses the word address",
     [](const Faults& f) { return f.nack_word_address; },
     [](Faults& f, bool on) { f.nack_word_address = on; }},
    {"nack-data", "NACK of the data byte", "the EEPROM refuses the data byte",
     [](const Faults& f) { return f.nack_data; }, [](Faults& f, bool on) { f.nack_data = on; }},
    {"slow-write", "slow write cycle", "the EEPROM's write cycle lasts this many ms",
     [](const Faults& f) { return f.write_cycle_ms.has_value(); },
     [](Faults& f, bool on) {
         // Switching on keeps a length already set: with 20 ms in place it stays 20, with none it
         // becomes kSlowWriteMs. Switching off forgets the length, so off and on again gives
         // kSlowWriteMs.
         if (!on) f.write_cycle_ms.reset();
         else if (!f.write_cycle_ms) f.write_cycle_ms = kSlowWriteMs;
     },
     "MS", [](Faults& f, double ms) { f.write_cycle_ms = ms; }},
    {"sda-low", "SDA held low", "the EEPROM holds SDA low",
     [](const Faults& f) { return f.sda_low; }, [](Faults& f, bool on) { f.sda_low = on; }},
};

}  // namespace

std::span<const FaultSwitch> fault_switches() { return kFaultSwitches; }

// The pointer is into the static table, so it stays valid and must not be freed.
const FaultSwitch* find_fault(std::string_view name) {
    for (const FaultSwitch& f : kFaultSwitches) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::string fault_names() {
    std::string out;
    for (const FaultSwitch& f : kFaultSwitches) {
        if (!out.empty()) out += ", ";
        out += f.name;
    }
    return out;
}

// The image is held by reference and must outlive the session. semihosting_ reads options_, not
// the moved-from parameter, which works because options_ is declared before it.
Session::Session(const Image& image, BootOptions options)
    : image_(image),
      options_(std::move(options)),
      beeps_(beep_codes_of(image)),
      semihosting_(options_.semihost_output ? options_.semihost_output : write_stdout) {
    // A file opened by the caller wins over eeprom_file and is not owned here; own_file_ is set
    // only when the session opens the file itself.
    file_ = options_.eeprom;
    if (!file_ && !options_.eeprom_file.empty()) {
        own_file_ = std::make_unique<EepromFile>(options_.eeprom_file, options_.fresh_eeprom);
        file_ = own_file_.get();
    }
    eeprom_.fill(0xFF);
    if (file_) eeprom_ = file_->contents();
}

// Defined here because the header only forward-declares the types the unique_ptrs delete. Members
// go in reverse order of declaration, so the core and the recorders are destroyed before the board
// they observe.
Session::~Session() = default;

// Still gives the time of the power loss after power_off, since the machine is kept. It is 0
// before the first power-up and after take_engine.
sim::Cycles Session::now() const { return machine_ ? machine_->now() : 0; }

// Needs a board. Each setting is written whether on or off, so a fault that was cleared is undone
// on the live device too. power_cut_us is not a device setting: RunEnd turns it into the run's
// limit.
void Session::apply_faults() {
    sim::Eeprom& ee = board_->eeprom;
    const Faults& f = options_.faults;
    ee.set_absent(f.no_eeprom);
    ee.set_nack_word_address(f.nack_word_address);
    ee.set_nack_data(f.nack_data);
    ee.set_write_cycle(f.write_cycle_ms ? ms_to_cycles(*f.write_cycle_ms)
                                        : sim::Eeprom::kWriteCycle);
    ee.set_sda_held_low(f.sda_low);
    ee.set_nack_at(f.nack_at);
}

void Session::set_faults(const Faults& faults) {
    options_.faults = faults;
    if (powered_) apply_faults();
}

bool Session::set_fault(const std::string& name, bool on) {
    const FaultSwitch* s = find_fault(name);
    if (!s) return false;
    s->set(options_.faults, on);
    if (powered_) apply_faults();
    return true;
}

void Session::power_on() {
    // Copies the live array into eeprom_, from which the new device is filled below; without it,
    // what this power-up wrote would be lost.
    if (powered_) power_off();
    // The recorder and the core observe the board: they let go before it goes. The core
    // is powered up again on the new board, its engine kept.
    if (machine_) machine_->detach();
    vcd_.reset();
    bus_.reset();
    board_ = std::make_unique<sim::Board>();
    for (std::size_t i = 0; i < eeprom_.size(); ++i) {
        board_->eeprom.poke(static_cast<std::uint8_t>(i), eeprom_[i]);
    }
    std::optional<std::uint64_t> seed;
    if (!options_.power_up_zero) {
        // boots_ is raised only at the end, so the first boot gets seed 1 and the second 2. The
        // same seed serves the LCD and, further down, the SRAM; with power_up_zero it stays empty.
        seed = options_.power_up_seed.value_or(static_cast<std::uint64_t>(boots_) + 1);
        board_->lcd.power_up_contents(*seed);
    }
    apply_faults();
    if (!options_.vcd_path.empty() || options_.record_vcd) {
        vcd_ = std::make_unique<VcdRecorder>(*board_, options_.vcd_limit);
    }
    if (options_.bus_limit > 0) bus_ = std::make_unique<BusRecord>(*board_, options_.bus_limit);
    // Both run methods refuse to work while a fault is stored, so a new power-up must clear it.
    fault_.reset();
    semihosting_.reset();
    if (machine_ && machine_->holds(image_)) {
        machine_->power_up(*board_, image_);
    } else {
        // The old engine is destroyed before the new one is built, so the two are not alive
        // together.
        machine_.reset();
        machine_ = std::make_unique<Machine>(*board_, image_);
    }
    machine_->power_up_sram(seed);
    machine_->check_uninit(options_.check_uninit);
    machine_->set_fast_forward(options_.fast_forward);
    machine_->set_observer(options_.observer);
    apply_semihosting();
    if (options_.observer != nullptr) options_.observer->powered_up(*board_);
    // The blink code's end is judged on the LED: right after each change, in every run.
    board_->led.on_change([m = machine_.get()](const sim::Led::Change&) { m->pause_soon(); });
    // Set last: if a step above throws, the session still counts as off and the boot number, and
    // with it the default seed, is unchanged.
    powered_ = true;
    ++boots_;
}

void Session::set_semihosting(bool on) {
    options_.semihosting = on;
    if (machine_) apply_semihosting();
}

// Needs a machine. The hook captures this session, so an engine that leaves it must have the hook
// removed, as take_engine does.
void Session::apply_semihosting() {
    if (!options_.semihosting) {
        machine_->set_semihost(nullptr);
        return;
    }
    machine_->set_semihost([this](std::uint32_t op, std::uint32_t arg) {
        return semihosting_.call(*machine_, op, arg);
    });
}

std::optional<int> Session::exit_status() const {
    if (!machine_) return std::nullopt;
    return semihosting_.exit_status(*machine_);
}

// Ownership passes in either case: a refused engine is destroyed on return, without a report.
void Session::give_engine(std::unique_ptr<Machine> engine) {
    if (powered_ || !engine || !engine->holds(image_)) return;
    engine->detach();
    machine_ = std::move(engine);
}

// Null if the session had no engine. Afterwards machine() must not be used until the next
// power_on, so results have to be collected first.
std::unique_ptr<Machine> Session::take_engine() {
    if (powered_) power_off();
    if (machine_) {
        machine_->detach();
        machine_->set_semihost(nullptr);  // it answered to this session
    }
    return std::move(machine_);
}

// Does nothing while off or after a fault, so model time then stands still; a loop around this
// must check fault() or progress itself.
void Session::run_until(sim::Cycles t, const std::function<bool()>& stop) {
    if (!powered_ || fault_) return;
    try {
        machine_->run_until(t, stop);
    } catch (const CoreFault& e) {
        fault_ = e.what();
    }
}

// A core fault also answers false; fault() tells it from an ordinary early stop.
bool Session::run_to_instruction(std::uint64_t n, const std::function<bool()>& stop,
                                 sim::Cycles until) {
    if (!powered_ || fault_) return false;
    try {
        return machine_->run_to_instruction(n, stop, until);
    } catch (const CoreFault& e) {
        fault_ = e.what();
        return false;
    }
}

void Session::power_off(bool cut) {
    // The old board stays in place after power goes. Without this check, a second call would copy
    // its array over bytes that set_eeprom had put in eeprom_ since.
    if (!powered_) return;
    sim::Eeprom& ee = board_->eeprom;
    // The core stops with the power; only the device's own cycle, if one runs, goes on.
    if (cut) ee.power_cut();
    else ee.finish_write_cycle();
    // Copied only after the write cycle is settled above, so the kept bytes are what the device
    // ended up with.
    eeprom_ = ee.contents();
    if (bus_) bus_->finish(now());
    powered_ = false;
}

std::array<std::uint8_t, 256> Session::eeprom() const {
    return powered_ ? board_->eeprom.contents() : eeprom_;
}

// Refused while powered because power_off would overwrite eeprom_ with the live device's array.
bool Session::set_eeprom(const std::array<std::uint8_t, 256>& bytes) {
    if (powered_) return false;
    eeprom_ = bytes;
    return true;
}

void Session::save_eeprom() const {
    if (file_) file_->save(eeprom());
}

std::string Session::vcd_text() const { return vcd_ ? vcd_->text(now()) : std::string(); }

void Session::write_vcd(const std::string& path) const {
    if (!vcd_) return;
    try {
        vcd_->write(path, now());
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }
}

// Works while powered and after power_off, as machine and board are kept. A fault takes precedence
// over an exit; with neither, end keeps its default TimeLimit until finish sets the caller's end.
BootResult Session::snapshot_result() const {
    BootResult res;
    if (!machine_) return res;
    const Machine& m = *machine_;
    if (fault_) {
        res.end = BootResult::End::Fault;
        res.fault = *fault_;
    } else if (auto status = exit_status()) {
        res.end = BootResult::End::Exit;
        res.exit_status = *status;
    }
    if (m.first_parked()) {
        res.idle_time = m.first_parked();
        res.instructions_to_idle = m.instructions();
        res.parked_pc = m.parked_pc();
        if (auto entry = fw_symbol(image_, FwSymbol::Entry)) {
            // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the
            // address. A value of 0x08000101 with size 0x40 covers 0x08000100 up to, but not
            // including, 0x08000140.
            const std::uint32_t lo = entry->value & ~1u;
            res.parked_in_entry = res.parked_pc >= lo && res.parked_pc < lo + entry->size;
        }
    }
    res.end_time = m.now();
    res.instructions = m.instructions();
    res.skipped_instructions = m.skipped_instructions();
    // Exception number 15 is SysTick on Cortex-M cores.
    res.systicks = m.exceptions_taken(15);
    res.stack_high_water = m.stack_high_water();
    res.trace_hash = m.trace_hash();
    if (auto s = fw_symbol(image_, FwSymbol::Count)) {
        res.tick_count = m.read_word(s->value);
    }
    res.flags = board_->flags.entries();
    res.led = board_->led.timeline();
    res.blinks = decode_blinks(res.led, beeps_);
    res.picture = Picture::of(board_->lcd);
    res.lcd_visible = board_->lcd.visible();
    if (auto font = font_of(image_)) res.text = read_text(res.picture, *font);
    res.eeprom = eeprom();
    return res;
}

// The limit is the earlier of time limit and power cut, and a tie counts as a cut. With a 60,000
// ms limit, a cut at 2,500 us makes the limit 2.5 ms; one at 70,000,000 us lies beyond it and is
// ignored, so idling and blinking still end that run.
RunEnd::RunEnd(Session& s) : s_(s) {
    const BootOptions& opt = s.options();
    limit_ = ms_to_cycles(opt.time_limit_ms);
    if (opt.faults.power_cut_us) {
        const sim::Cycles at = *opt.faults.power_cut_us * sim::kCyclesPerUs;
        if (at <= limit_) {
            limit_ = at;
            cut_ = true;
        }
    }
    // A power cut is the end the run is for.
    stop_at_idle_ = opt.stop_at_idle && !cut_;
    blink_periods_ = cut_ ? 0 : opt.blink_periods;
}

bool RunEnd::reached() {
    if (s_.exit_status()) return true;
    if (stop_at_idle_ && s_.machine().parked()) return true;
    const sim::Board& board = s_.board();
    // The predicate is asked often, and decoding goes over the whole timeline, so it is done only
    // when the LED has changed since the last look.
    if (blink_periods_ > 0 && board.led.timeline().size() != seen_changes_) {
        seen_changes_ = board.led.timeline().size();
        if (decode_blinks(board.led.timeline(), s_.beeps()).complete >= blink_periods_) {
            blink_done_ = true;
            return true;
        }
    }
    return false;
}

// The order is the precedence: a core that parks right at the limit ends as Idle, not TimeLimit.
// Empty means the board itself has reached no end, for instance when the caller stopped the run.
std::optional<BootResult::End> RunEnd::end() const {
    if (s_.fault()) return BootResult::End::Fault;
    if (s_.exit_status()) return BootResult::End::Exit;
    if (blink_done_) return BootResult::End::Blinking;
    if (s_.machine().parked() && stop_at_idle_) return BootResult::End::Idle;
    if (s_.now() >= limit_) return cut_ ? BootResult::End::PowerCut : BootResult::End::TimeLimit;
    return std::nullopt;
}

// Power goes first, so that the result and the file both hold the EEPROM as the power loss left
// it. The EEPROM is saved before the VCD is written: an OutputError from the latter does not lose
// it.
BootResult finish(Session& s, BootResult::End end) {
    const BootOptions& opt = s.options();
    // Interrupted: the file keeps what the EEPROM had committed at that instant.
    s.power_off(end == BootResult::End::PowerCut || end == BootResult::End::Interrupted);
    BootResult res = s.snapshot_result();
    // A core fault stands whatever end the caller passes; run_boot relies on this and passes
    // TimeLimit then.
    if (!s.fault()) res.end = end;
    if (opt.eeprom || !opt.eeprom_file.empty()) {
        s.save_eeprom();
        res.eeprom_saved = true;
    }
    if (!opt.vcd_path.empty()) s.write_vcd(opt.vcd_path);
    return res;
}

namespace {

// The powered session run as a boot of its options: until it idles, blinks its code,
// loses power or reaches the limit.
BootResult run_boot(Session& s, std::chrono::steady_clock::time_point wall0) {
    const BootOptions& opt = s.options();
    RunEnd run_end(s);
    bool interrupted = false;
    // In steps of bounded model time: a Ctrl-C is seen soon even in code that waits on
    // no event (an image without SysTick spinning for the whole limit). The steps end on
    // whole multiples: a boot taken up from a snapshot asks at the same instants.
    constexpr sim::Cycles kStep = 100 * sim::kCyclesPerMs;
    bool stopped = false;
    while (!stopped && !s.fault() && s.now() < run_end.limit()) {
        const sim::Cycles before = s.now();
        // Goes to the next multiple of kStep strictly after now: from 250 ms to 300 ms, and from
        // exactly 300 ms to 400 ms, so a step is never empty unless the limit cuts it.
        s.run_until(std::min(run_end.limit(), (before / kStep + 1) * kStep), [&] {
            if (opt.interrupted && opt.interrupted()) interrupted = true;
            // The assignment is meant: run_until does not say why it returned, so the outer loop
            // learns of the stop through this variable.
            return stopped = interrupted || run_end.reached();
        });
        if (s.now() == before && !stopped) break;  // no progress: nothing more will come
    }
    BootResult::End end = BootResult::End::TimeLimit;
    if (interrupted) {
        end = BootResult::End::Interrupted;
    } else if (!s.fault()) {
        // No end is found when the loop broke off for lack of progress before the limit; that
        // counts as the time limit.
        end = run_end.end().value_or(BootResult::End::TimeLimit);
        if (end == BootResult::End::Idle && opt.after_idle_ms > 0) {
            // The extra time still ends at the run's limit. The predicate leaves out reached(),
            // which would be true at once with the core parked.
            s.run_until(std::min(run_end.limit(), s.now() + ms_to_cycles(opt.after_idle_ms)),
                        [&] { return opt.interrupted && opt.interrupted(); });
        }
    }
    BootResult res = finish(s, end);
    res.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return res;
}

}  // namespace

BootResult boot(const Image& image, const BootOptions& opt) {
    const auto wall0 = std::chrono::steady_clock::now();
    // A campaign of boots in one thread runs on one engine: each boot hands it on.
    thread_local std::unique_ptr<Machine> spare;
    Session s(image, opt);
    // If the spare holds another image it stays where it is, and this boot's own engine replaces
    // it at the end.
    if (spare && spare->holds(image)) s.give_engine(std::move(spare));
    s.power_on();
    BootResult res = run_boot(s, wall0);
    // Taken only after run_boot has collected the result, since it leaves the session without a
    // machine.
    if (!s.fault()) spare = s.take_engine();  // a core that faulted is not passed on
    return res;
}

// The wall time counts from here, without the power-up that came before.
BootResult run_on(Session& s) { return run_boot(s, std::chrono::steady_clock::now()); }

BootResult boot_from(Session& s, const Faults& faults, const Snapshot& start) {
    const auto wall0 = std::chrono::steady_clock::now();
    // restore brings back the snapshot's own fault switches, so the wanted ones must be set after
    // it. run_boot then builds its RunEnd from them, which is how a power cut in faults takes
    // effect.
    s.restore(start);
    s.set_faults(faults);
    return run_boot(s, wall0);
}

}  // namespace emu

/*
 * Models the LPC1343's clock tree as a register file whose frequencies are worked out on demand
 * from the stored values, so no cached rate can go stale. A bus write masks and stores the value,
 * acts on the edges some registers watch for, restarts the PLL's lock if its inputs changed, then
 * compares the clocks before and after to raise flags. The selected sources and the lock live in
 * the same State as the registers and are copied with them. Lock completion is the one change that
 * comes from the simulated clock instead of from an access, through a scheduled event that runs
 * the same clock checks.
 */
#include "sim/syscon.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

namespace {

// PDRUNCFG power-down bits (1 = powered down).
constexpr std::uint32_t kIrcOutPd = 1u << 0;
constexpr std::uint32_t kIrcPd = 1u << 1;
constexpr std::uint32_t kSysOscPd = 1u << 5;
constexpr std::uint32_t kWdtOscPd = 1u << 6;
constexpr std::uint32_t kSysPllPd = 1u << 7;
// PDRUNCFG bits 9, 11, 12 and 15:13 are reserved and must be written 0, 1, 0 and 111.
constexpr std::uint32_t kPdReservedMask = 0xFA00;
constexpr std::uint32_t kPdReservedValue = 0xE800;

constexpr std::uint32_t kOscBypass = 1u << 0;
constexpr std::uint32_t kOscFreqRange = 1u << 1;

// Watchdog oscillator analog output by FREQSEL (1 to 15), before its divider.
constexpr std::array<std::uint64_t, 16> kWdtOscHz = {
    0,         500'000,   800'000,   1'100'000, 1'400'000, 1'600'000, 1'800'000, 2'000'000,
    2'200'000, 2'400'000, 2'600'000, 2'700'000, 2'900'000, 3'100'000, 3'200'000, 3'400'000,
};

// PLL limits: input 10 to 25 MHz, output below 100 MHz, current-controlled oscillator
// (2 x P x output) 156 to 320 MHz.
constexpr std::uint64_t kPllInMin = 10'000'000;
constexpr std::uint64_t kPllInMax = 25'000'000;
constexpr std::uint64_t kPllOutMax = 100'000'000;
constexpr std::uint64_t kFccoMin = 156'000'000;
constexpr std::uint64_t kFccoMax = 320'000'000;

}  // namespace

// Rows may stand in any order, since find() goes by offset. A register without a row is reserved:
// accesses to it are flagged and its word stays 0.
constexpr Syscon::Reg Syscon::kRegs[] = {
    {SYSMEMREMAP, 0x002, 0x3, false},
    {PRESETCTRL, 0x000, 0x3, false},
    {SYSPLLCTRL, 0x000, 0x7F, false},
    {SYSPLLSTAT, 0x000, 0, true},
    {USBPLLCTRL, 0x000, 0x7F, false},
    {USBPLLSTAT, 0x000, 0, true},
    {SYSOSCCTRL, 0x000, 0x3, false},
    {WDTOSCCTRL, 0x0A0, 0x1FF, false},
    {IRCCTRL, 0x080, 0xFF, false},
    {SYSRESSTAT, 0x001, 0, true},  // power-on reset
    {SYSPLLCLKSEL, 0x000, 0x3, false},
    {SYSPLLCLKUEN, 0x000, 0x1, false},
    {USBPLLCLKSEL, 0x000, 0x3, false},
    {USBPLLCLKUEN, 0x000, 0x1, false},
    {MAINCLKSEL, 0x000, 0x3, false},
    {MAINCLKUEN, 0x000, 0x1, false},
    {SYSAHBCLKDIV, 0x001, 0xFF, false},
    // Bit 0 (SYS) cannot be switched off; 17 is reserved.
    {SYSAHBCLKCTRL, 0x485F, 0x1FFFE, false},
    {SSPCLKDIV, 0x000, 0xFF, false},
    {UARTCLKDIV, 0x000, 0xFF, false},
    {TRACECLKDIV, 0x000, 0xFF, false},
    {SYSTICKCLKDIV, 0x000, 0xFF, false},
    {USBCLKSEL, 0x000, 0x3, false},
    {USBCLKUEN, 0x000, 0x1, false},
    {USBCLKDIV, 0x001, 0xFF, false},
    {WDTCLKSEL, 0x000, 0x3, false},
    {WDTCLKUEN, 0x000, 0x1, false},
    {WDTCLKDIV, 0x000, 0xFF, false},
    {CLKOUTCLKSEL, 0x000, 0x3, false},
    {CLKOUTUEN, 0x000, 0x1, false},
    {CLKOUTDIV, 0x000, 0xFF, false},
    {BODCTRL, 0x000, 0x1F, false},
    {SYSTCKCAL, 0x004, 0x3FFFFFF, false},
    {PDSLEEPCFG, 0x000, 0xFFFF, false},
    {PDAWAKECFG, 0xEDF0, 0xFFFF, false},
    {PDRUNCFG, 0xEDF0, 0xFFFF, false},
    {DEVICE_ID, 0x3D00002B, 0, true},  // LPC1343
};

// Looks the offset up in a table built at compile time: one entry per word, holding the row in
// kRegs or -1 for a reserved word. The signed 8-bit entries limit kRegs to 128 rows.
const Syscon::Reg* Syscon::find(std::uint32_t offset) {
    static constexpr std::array<std::int8_t, kWords> index = [] {
        std::array<std::int8_t, kWords> ix{};
        ix.fill(-1);
        std::int8_t i = 0;
        for (const Reg& r : kRegs) ix[r.offset / 4] = i++;
        return ix;
    }();
    // The range test must come before the lookup: DEVICE_ID at 0x3F4 is word 253, the last entry,
    // so 0x3F8 would index past the end.
    if (offset % 4 != 0 || offset / 4 >= kWords || index[offset / 4] < 0) return nullptr;
    return &kRegs[index[offset / 4]];
}

// With the reset values the PLL is powered down (PDRUNCFG 0xEDF0 has bit 7 set), so this records
// the starting key and schedules nothing.
Syscon::Syscon(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) { update_pll(); }

const Syscon::Values& Syscon::reset_values() {
    // Built on the first call from a constant table, so a State created during static
    // initialisation also gets the right values.
    static const Values values = [] {
        Values v{};
        for (const Reg& r : kRegs) v[r.offset / 4] = r.reset;
        return v;
    }();
    return values;
}

void Syscon::restore(const State& s) {
    // The PLL key and lock time come with the registers, so the next update_pll() sees no change
    // and a lock under way keeps its remaining time.
    s_ = s;
    if (s_.lock_event) clock_.rebind(*s_.lock_event, [this] { lock_reached(); });
}

Syscon::~Syscon() {
    // The pending closure captures this and must not fire after the object is gone.
    if (s_.lock_event) clock_.cancel(*s_.lock_event);
}

std::uint32_t Syscon::peek(std::uint32_t offset) const {
    const Reg* r = find(offset);
    if (r == nullptr) return 0;
    // The lock bit depends on the current time, so it is computed here; the stored word stays 0.
    if (offset == SYSPLLSTAT) return pll_locked() ? 1 : 0;
    return cell(offset);
}

std::uint32_t Syscon::read(std::uint32_t offset) {
    if (find(offset) == nullptr) {
        flags_.raise("syscon-reserved", "read at offset " + hex(offset, 3));
        return 0;
    }
    return peek(offset);
}

void Syscon::write(std::uint32_t offset, std::uint32_t value) {
    const Reg* r = find(offset);
    if (r == nullptr) {
        flags_.raise("syscon-reserved", "write at offset " + hex(offset, 3));
        return;
    }
    if (r->read_only) {
        flags_.raise("syscon-read-only", "write at offset " + hex(offset, 3));
        return;
    }
    // Both rates are computed from the registers, so they have to be taken before the store below.
    const std::uint64_t main_before = main_clock_hz();
    const std::uint64_t sys_before = system_clock_hz();
    std::uint32_t& v = cell(offset);
    const std::uint32_t old = v;
    // Bits outside the writable mask keep their reset value. Writing 0 to SYSAHBCLKCTRL (reset
    // 0x485F, mask 0x1FFFE) therefore stores 1: bit 0 stays on.
    v = (value & r->writable) | (r->reset & ~r->writable);

    switch (offset) {
        case PRESETCTRL:
            for (unsigned bit = 0; bit < 32; ++bit) {
                const std::uint32_t m = 1u << bit;
                // Only falling bits count: going from 3 to 1 calls the listeners with bit 1 alone.
                // The new value is already stored, so in_reset() is true for that bit when they
                // run.
                if ((old & m) && !(v & m)) {
                    for (auto& fn : reset_listeners_) fn(bit);
                }
            }
            break;
        case PDRUNCFG:
            // A wrong pattern is only flagged; the value has been stored and takes effect all the
            // same.
            if ((value & kPdReservedMask) != kPdReservedValue) {
                flags_.raise("pdruncfg-reserved-bits", "PDRUNCFG written " + hex(value, 3));
            }
            break;
        case SYSOSCCTRL:
            if (v & kOscFreqRange) {
                flags_.raise("sysosc-freqrange", "12 MHz crystal driven in the 15 to 25 MHz range");
            }
            break;
        // A selection takes effect only on a 0 to 1 edge of its update enable.
        case SYSPLLCLKUEN:
            // Writing 1 over 1 does nothing, so firmware has to write 0 and then 1 after changing
            // the selection.
            if (!(old & 1) && (v & 1)) s_.pll_source = cell(SYSPLLCLKSEL) & 3;
            break;
        case MAINCLKUEN:
            if (!(old & 1) && (v & 1)) s_.main_source = cell(MAINCLKSEL) & 3;
            break;
        default:
            break;
    }
    // This goes before the clock check: a new PLL setting drops the lock, and a main clock running
    // on the PLL then has to show as stopped.
    update_pll();
    check_clocks(main_before, sys_before);
}

bool Syscon::in_reset(unsigned preset_bit) const {
    // Numbers past the register count as held in reset, which also keeps the shift below 32.
    return preset_bit >= 32 || !((cell(PRESETCTRL) >> preset_bit) & 1u);
}

std::uint32_t Syscon::ssp_clk_div() const { return cell(SSPCLKDIV); }
std::uint32_t Syscon::systick_clk_div() const { return cell(SYSTICKCLKDIV); }
std::uint32_t Syscon::ahb_clk_div() const { return cell(SYSAHBCLKDIV); }

void Syscon::on_reset(std::function<void(unsigned)> fn) {
    reset_listeners_.push_back(std::move(fn));
}

bool Syscon::irc_running() const { return (cell(PDRUNCFG) & (kIrcOutPd | kIrcPd)) == 0; }

// With a crystal on XTALIN/XTALOUT the oscillator needs its amplifier: bypassed, it has
// no clock to pass on.
bool Syscon::sysosc_running() const {
    return (cell(PDRUNCFG) & kSysOscPd) == 0 && (cell(SYSOSCCTRL) & kOscBypass) == 0;
}

std::uint64_t Syscon::wdtosc_hz() const {
    if (cell(PDRUNCFG) & kWdtOscPd) return 0;
    const std::uint32_t ctrl = cell(WDTOSCCTRL);
    const std::uint64_t analog = kWdtOscHz[(ctrl >> 5) & 0xF];
    // The reset value 0x0A0 selects entry 5, 1.6 MHz, with a divider field of 0: 1.6 MHz / 2 = 800
    // kHz. FREQSEL 0 picks the zero entry, so the result is 0, meaning stopped.
    return analog / (2 * (1 + (ctrl & 0x1F)));
}

std::uint64_t Syscon::pll_in_hz() const {
    switch (s_.pll_source) {
        case 0:
            return irc_running() ? kIrcHz : 0;
        case 1:
            return sysosc_running() ? kCrystalHz : 0;
        default:
            return 0;  // reserved selections
    }
}

bool Syscon::pll_can_lock() const {
    if (cell(PDRUNCFG) & kSysPllPd) return false;
    const std::uint32_t ctrl = cell(SYSPLLCTRL);
    const std::uint64_t m = (ctrl & 0x1F) + 1;
    const std::uint64_t p = std::uint64_t{1} << ((ctrl >> 5) & 3);
    const std::uint64_t in = pll_in_hz();
    const std::uint64_t out = in * m;
    const std::uint64_t fcco = out * 2 * p;
    // With 12 MHz in, SYSPLLCTRL 0x25 gives M 6 and P 2: 72 MHz out and a CCO of 288 MHz, which
    // locks. 0x05 has P 1 and a CCO of 144 MHz, too low. A stopped input is 0 and fails the first
    // test.
    return in >= kPllInMin && in <= kPllInMax && out < kPllOutMax && fcco >= kFccoMin &&
           fcco <= kFccoMax;
}

// Any change of power, input or setting makes the PLL acquire lock afresh.
void Syscon::update_pll() {
    const PllKey key{(cell(PDRUNCFG) & kSysPllPd) == 0, pll_in_hz(), cell(SYSPLLCTRL)};
    // Every register write ends up here, so an unrelated write, or the same setting written again,
    // must leave the lock alone.
    if (key == s_.pll_key) return;
    s_.pll_key = key;
    s_.pll_locking = pll_can_lock();
    // A PLL that is powered down or has no input is not flagged, so firmware can write the setting
    // before power-up without a report.
    if (key.powered && key.in_hz != 0 && !s_.pll_locking) flag_pll_setting();
    s_.pll_lock_at = clock_.now() + kPllLockCycles;
    // Without the cancel, the event for the old setting would still fire and its id would be lost
    // when the new one is stored.
    if (s_.lock_event) clock_.cancel(*s_.lock_event);
    s_.lock_event.reset();
    if (s_.pll_locking) {
        // The main clock may start running here, on the PLL, without any access.
        s_.lock_event = clock_.schedule_at(s_.pll_lock_at, [this] { lock_reached(); });
    }
}

// The chip manual promises a lock only for an input of 10 to 25 MHz, an output below
// 100 MHz and a CCO of 156 to 320 MHz; the model does not lock outside them.
void Syscon::flag_pll_setting() {
    const std::uint32_t ctrl = cell(SYSPLLCTRL);
    const std::uint64_t m = (ctrl & 0x1F) + 1;
    const std::uint64_t p = std::uint64_t{1} << ((ctrl >> 5) & 3);
    const std::uint64_t in = pll_in_hz();
    const std::uint64_t out = in * m;
    auto mhz = [](std::uint64_t hz) { return std::to_string(hz / 1'000'000); };
    flags_.raise("pll-setting-out-of-range",
                 "SYSPLLCTRL " + hex(ctrl, 2) + ": M " + std::to_string(m) + ", P " +
                     std::to_string(p) + " on " + mhz(in) + " MHz gives " + mhz(out) +
                     " MHz with the CCO at " + mhz(out * 2 * p) +
                     " MHz (input 10 to 25, output below 100, CCO 156 to 320 MHz)");
}

void Syscon::lock_reached() {
    s_.lock_event.reset();
    // Zeros as the earlier rates rule out a stop report but let the speed check fire. SYSPLLCTRL
    // 0x07 gives 96 MHz, which is flagged at the lock if the main clock already selects the PLL
    // and SYSAHBCLKDIV is 1.
    check_clocks(0, 0);
}

// Compares times instead of relying on the event, so the answer is right at the lock time even
// before lock_reached() has run.
bool Syscon::pll_locked() const { return s_.pll_locking && clock_.now() >= s_.pll_lock_at; }

std::uint64_t Syscon::pll_out_hz() const {
    if (!pll_locked()) return 0;
    // P does not enter here: it only sets the CCO frequency that pll_can_lock() checks.
    return pll_in_hz() * ((cell(SYSPLLCTRL) & 0x1F) + 1);
}

std::uint64_t Syscon::main_clock_hz() const {
    switch (s_.main_source) {
        case 0:
            return irc_running() ? kIrcHz : 0;
        case 1:
            return pll_in_hz();
        case 2:
            return wdtosc_hz();
        default:
            return pll_out_hz();
    }
}

// Follows the same choices as main_clock_hz(), so a change to one needs the matching change in the
// other.
std::string Syscon::why_stopped() const {
    auto pll_input = [this] {
        return s_.pll_source > 1 ? "SYSPLLCLKSEL " + std::to_string(s_.pll_source) + " (reserved)"
               : s_.pll_source == 0
                   ? std::string("the IRC, powered down (PDRUNCFG bits 0 and 1)")
                   : std::string("the system oscillator, powered down or bypassed");
    };
    if (main_clock_hz() == 0) {
        std::string out = "MAINCLKSEL " + std::to_string(s_.main_source);
        switch (s_.main_source) {
            case 0:
                return out + " (the IRC) while the IRC is powered down (PDRUNCFG bits 0 and 1)";
            case 1:
                return out + " (the PLL's input) while that input is " + pll_input();
            case 2:
                return out +
                       " (the watchdog oscillator) while it is powered down or has no "
                       "FREQSEL";
            default:
                out += " (the system PLL's output) while the PLL ";
                // The order matters: pll_locking is also false without power or input, so testing
                // it first would blame the setting for either.
                if (cell(PDRUNCFG) & kSysPllPd) return out + "is powered down (PDRUNCFG bit 7)";
                if (pll_in_hz() == 0) return out + "has no input: " + pll_input();
                if (!s_.pll_locking)
                    return out + "cannot lock at SYSPLLCTRL " + hex(cell(SYSPLLCTRL), 2);
                return out +
                       "has not locked (SYSPLLSTAT 0): the chip promises no clock before "
                       "the lock";
        }
    }
    if (ahb_clk_div() == 0) return "SYSAHBCLKDIV 0 stops the system clock";
    return "";
}

std::uint64_t Syscon::system_clock_hz() const {
    const std::uint32_t div = ahb_clk_div();
    // Truncation never turns a running clock into 0: the slowest, 500 kHz / 64 = 7812 Hz, still
    // gives 30 Hz at divider 255.
    return div == 0 ? 0 : main_clock_hz() / div;
}

std::uint64_t Syscon::systick_clock_hz() const {
    const std::uint32_t div = systick_clk_div();
    return div == 0 ? 0 : main_clock_hz() / div;
}

// The core and every bus master stop with the main clock; the chip is rated to 72 MHz.
void Syscon::check_clocks(std::uint64_t main_before, std::uint64_t sys_before) {
    // Flags mark the moment of change, so further writes while the clock stays stopped or too fast
    // add none. Selecting the PLL output before it locks takes the main clock from 12 MHz to 0 and
    // is reported here.
    if (main_before != 0 && main_clock_hz() == 0) flags_.raise("main-clock-stopped", why_stopped());
    if (sys_before <= kMaxSystemHz && system_clock_hz() > kMaxSystemHz) {
        flags_.raise("system-clock-too-fast", "system clock above 72 MHz");
    }
}

}  // namespace sim

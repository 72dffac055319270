/*
 * Tests a load or store against the watched ranges, giving watch_hit the stop it holds until the
 * next instruction.
 */
#include "vboard/core/debug_control.hpp"

namespace emu {

std::optional<DebugStop> DebugControl::watch_match(std::uint32_t addr, std::uint32_t size,
                                                   bool write) const {
    for (const WatchRange& w : watches) {
        if (addr + size <= w.addr || addr >= w.addr + w.len) continue;
        if (w.kind == Watch::Write && !write) continue;
        if (w.kind == Watch::Read && write) continue;
        DebugStop d;
        d.why = DebugStop::Why::Watch;
        // The first watched byte touched: a 4-byte access at 0x100 against a watch at 0x102
        // reports 0x102.
        d.data_addr = std::max(addr, w.addr);
        d.write = write;
        return d;
    }
    return std::nullopt;
}

}  // namespace emu

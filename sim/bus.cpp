#include "sim/bus.hpp"

#include "sim/hex.hpp"

namespace sim {

namespace {
Bus* g_current = nullptr;
}  // namespace

void set_current_bus(Bus* bus) { g_current = bus; }
Bus* current_bus() { return g_current; }

void Bus::map(std::uint32_t base, std::uint32_t size, Block& block,
              std::function<bool()> clocked) {
    ranges_.push_back(Range{base, size, &block, std::move(clocked)});
}

Bus::Range* Bus::find(std::uint32_t addr) {
    for (Range& r : ranges_) {
        if (addr - r.base < r.size) return &r;
    }
    return nullptr;
}

Bus::Range& Bus::route(std::uint32_t addr, bool write) {
    if (budget_ != 0 && --budget_ == 0) {
        throw BudgetExhausted("register access budget exhausted at " + hex(addr));
    }
    if (addr & 3u) throw UnmappedAccess("unaligned register access at " + hex(addr));
    Range* r = find(addr);
    if (r == nullptr) {
        throw UnmappedAccess(std::string(write ? "write to" : "read from") +
                             " unmapped address " + hex(addr));
    }
    if (before_access) before_access(addr);
    return *r;
}

std::uint32_t Bus::read(std::uint32_t addr) {
    Range& r = route(addr, false);
    std::uint32_t v = 0;
    if (r.clocked && !r.clocked()) {
        flags_.raise("unclocked-access", std::string(r.block->name()) + " read at " + hex(addr));
    } else {
        v = r.block->read(addr - r.base);
    }
    if (logging_) log_.push_back(Access{clock_.now(), addr, false, v});
    return v;
}

void Bus::write(std::uint32_t addr, std::uint32_t value) {
    Range& r = route(addr, true);
    if (r.clocked && !r.clocked()) {
        flags_.raise("unclocked-access", std::string(r.block->name()) + " write at " + hex(addr));
    } else {
        r.block->write(addr - r.base, value);
    }
    if (logging_) log_.push_back(Access{clock_.now(), addr, true, value});
}

uint32_t mmio_load(std::uint32_t addr) {
    if (g_current == nullptr) throw UnmappedAccess("register read with no board: " + hex(addr));
    return g_current->read(addr);
}

void mmio_store(std::uint32_t addr, std::uint32_t value) {
    if (g_current == nullptr) throw UnmappedAccess("register write with no board: " + hex(addr));
    g_current->write(addr, value);
}

}  // namespace sim

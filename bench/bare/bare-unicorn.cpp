// bare-unicorn LOOP PASSES: one of bench/bare/loops.hpp's loops on Unicorn alone, the same
// library and memory scheme as the board (flash, SRAM mapped read-only with its stores
// taken by the write-protect hook, the peripheral range as MMIO) with callbacks that do
// nothing: what the engine costs by itself, for `vboard bench` to compare the board with.
// Prints the seconds of emulation alone, then the instructions run. Status 2 on bad use.
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bare/loops.hpp"

namespace {

constexpr std::uint32_t kSram = 0x10000000, kSramSize = 0x2000;
alignas(4096) std::uint8_t sram[kSramSize];

std::uint64_t mmio_read(uc_engine*, std::uint64_t off, unsigned, void*) { return off; }
void mmio_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

bool on_store(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t value, void*) {
    if (addr - kSram >= kSramSize) return false;
    std::memcpy(sram + (addr - kSram), &value, std::size_t(size));
    return true;
}

int fail(const char* what, uc_err e) {
    std::fprintf(stderr, "bare-unicorn: %s: %s\n", what, uc_strerror(e));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc == 3 ? argv[1] : "";
    char* end = nullptr;
    const unsigned long passes = argc == 3 ? std::strtoul(argv[2], &end, 10) : 0;
    if ((which != "mmio" && which != "compute") || end == argv[2] || *end != '\0' || passes == 0 ||
        passes > 0xFFFFFFFFul) {
        std::fprintf(stderr, "usage: bare-unicorn mmio|compute PASSES (1 to 4294967295)\n");
        return 2;
    }
    const bench::Loop loop = which == "mmio" ? bench::Loop::Mmio : bench::Loop::Compute;
    const auto image = bench::loop_image(loop, std::uint32_t(passes), kSram, false);

    uc_engine* uc = nullptr;
    uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    if (e != UC_ERR_OK) return fail("uc_open", e);
    uc_hook h;
    if ((e = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3)) != UC_ERR_OK ||
        (e = uc_mem_map(uc, 0, 0x8000, UC_PROT_READ | UC_PROT_EXEC)) != UC_ERR_OK ||
        (e = uc_mem_write(uc, 0, image.data(), image.size())) != UC_ERR_OK ||
        (e = uc_mem_map_ptr(uc, kSram, kSramSize, UC_PROT_ALL, sram)) != UC_ERR_OK ||
        (e = uc_mem_protect(uc, kSram, kSramSize, UC_PROT_READ | UC_PROT_EXEC)) != UC_ERR_OK ||
        (e = uc_mmio_map(uc, 0xE000E000, 0x1000, mmio_read, nullptr, mmio_write, nullptr)) !=
            UC_ERR_OK ||
        (e = uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&on_store),
                         nullptr, 1, 0)) != UC_ERR_OK) {
        return fail("setting up", e);
    }
    std::uint32_t sp = kSram + 0x1000;
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    const auto t0 = std::chrono::steady_clock::now();
    e = uc_emu_start(uc, bench::kCode | 1, bench::loop_end(loop), 0, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (e != UC_ERR_OK) return fail("running", e);
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_close(uc);
    if (pc != bench::loop_end(loop)) {
        std::fprintf(stderr, "bare-unicorn: stopped at 0x%08x\n", unsigned(pc));
        return 1;
    }
    std::printf("%.6f\n%llu\n", std::chrono::duration<double>(t1 - t0).count(),
                2ull + passes * bench::loop_length(loop));
    return 0;
}

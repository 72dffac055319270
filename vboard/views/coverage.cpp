/*
 * Turns the stream of blocks the core runs into counts per block and per conditional branch, and
 * those into lcov text. Live blocks go through seen(), which settles the branch the previous block
 * left pending, counts the block in its slot and leaves a new pending branch if it ends in one, so
 * blocks must arrive in the order they ran. Merged and saved counts go straight to the slots, past
 * the pending state. Instruction, line and function counts are worked out only on request, from
 * the block counts.
 */
#include "vboard/views/coverage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "vboard/views/code_walk.hpp"

namespace emu {

Coverage::Slot& Coverage::slot(std::uint32_t addr, std::uint32_t size) {
    Slot* s = nullptr;
    if (addr + size <= kFlashSize) {
        // Thumb instructions start on even addresses, so one slot per halfword is enough: a block
        // at 0x100 uses index 0x80.
        s = &flash_[addr >> 1];
        // The first size seen at an address owns the flash slot. A block of another size from the
        // same address must not share its count, since it covers other instructions.
        if (s->size != size && s->size != 0) s = nullptr;
    }
    // The key holds the address above the low 16 bits and the size in them, so a block at 0x100 of
    // 6 bytes has the key 0x1000006. instruction_counts(), merge() and save() take it apart again
    // the same way.
    if (s == nullptr) s = &other_[std::uint64_t(addr) << 16 | size];
    // A size of 0 marks a slot not used yet. The decoding is done once here, and later runs of the
    // block only add to its count.
    if (s->size == 0) {
        const auto fetch = [this](std::uint32_t a) -> std::uint16_t {
            if (a + 2 > kFlashSize) return 0;  // SRAM code: counted, not decoded
            return std::uint16_t(image_->flash[a] | image_->flash[a + 1] << 8);
        };
        const BlockExit e = block_exit(fetch, addr, size);
        s->size = std::uint16_t(size);
        s->end = std::uint8_t(e.end);
        s->last = e.last;
    }
    return *s;
}

// The branch that ended the block before is resolved by where the core went next.
void Coverage::seen(std::uint32_t addr, std::uint32_t size, std::uint64_t n) {
    if (pending_.n != 0) {
        // Any next block other than the fallthrough counts as taken. For a block at 0x100 of 6
        // bytes that ends in a branch, going on at 0x106 is not taken and going on at 0xF0 is
        // taken.
        Branch& b = branches_[pending_.branch];
        (addr == pending_.fallthrough ? b.not_taken : b.taken) += pending_.n;
        pending_.n = 0;
    }
    Slot& s = slot(addr, size);
    s.count += n;
    if (s.end == std::uint8_t(BlockEnd::CondBranch)) pending_ = Pending{s.last, addr + size, n};
}

void Coverage::block(std::uint32_t addr, std::uint32_t size, sim::Cycles) { seen(addr, size, 1); }

// Each pass's branches go where the pass's next block is: n times each.
void Coverage::skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles, sim::Cycles) {
    for (const PassBlock& b : pass) seen(b.addr, b.size, n);
}

// A handler runs between a branch and its target: the branch waits for the return.
void Coverage::exception_entry(int, sim::Cycles) {
    thread_pending_ = pending_;
    // Cleared so that the handler's first block is not mistaken for the place the interrupted
    // branch went.
    pending_ = {};
}

void Coverage::exception_return(sim::Cycles) {
    pending_ = thread_pending_;
    thread_pending_ = {};
}

std::map<std::uint32_t, std::uint64_t> Coverage::instruction_counts() const {
    std::map<std::uint32_t, std::uint64_t> out;
    const auto add = [&](std::uint32_t addr, const Slot& s) {
        if (s.count == 0) return;
        for (std::uint32_t p = addr; p < addr + s.size;) {
            // Blocks may overlap when code jumps into the middle of one, so the counts add up. If
            // 0x100 to 0x106 ran 3 times and 0x104 to 0x106 ran 2 times, the instruction at 0x104
            // ran 5 times.
            out[p] += s.count;
            const bool w = p + 2 <= kFlashSize &&
                           wide(std::uint16_t(image_->flash[p] | image_->flash[p + 1] << 8));
            p += w ? 4 : 2;
        }
    };
    for (std::uint32_t i = 0; i < flash_.size(); ++i) add(i << 1, flash_[i]);
    for (const auto& [key, s] : other_) add(std::uint32_t(key >> 16), s);
    return out;
}

void Coverage::merge(const Coverage& o) {
    for (std::uint32_t i = 0; i < o.flash_.size(); ++i) {
        // Goes through slot() rather than adding index by index, because the two objects may have
        // met blocks of different sizes first at this address. Both must come from the same image
        // for the addresses to mean the same code.
        if (o.flash_[i].count != 0) slot(i << 1, o.flash_[i].size).count += o.flash_[i].count;
    }
    for (const auto& [key, s] : o.other_) {
        slot(std::uint32_t(key >> 16), std::uint32_t(key & 0xFFFF)).count += s.count;
    }
    for (const auto& [a, b] : o.branches_) {
        branches_[a].taken += b.taken;
        branches_[a].not_taken += b.not_taken;
    }
}

// One line a block ("b ADDR SIZE COUNT") and a branch ("r ADDR TAKEN NOT_TAKEN").
void Coverage::save(const std::string& path) const {
    std::ostringstream out;
    for (std::uint32_t i = 0; i < flash_.size(); ++i) {
        if (flash_[i].count != 0)
            out << "b " << (i << 1) << " " << flash_[i].size << " " << flash_[i].count << "\n";
    }
    for (const auto& [key, sl] : other_) {
        if (sl.count != 0)
            out << "b " << (key >> 16) << " " << (key & 0xFFFF) << " " << sl.count << "\n";
    }
    for (const auto& [a, b] : branches_)
        out << "r " << a << " " << b.taken << " " << b.not_taken << "\n";
    // Through the system's calls, for the reason of a write that fails (a full disk).
    const std::string text = out.str();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        // write() may take only part of the text, so the loop goes on from what was accepted.
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        // A write of 0 bytes sets no errno, so one is supplied for the message below.
        if (w == 0) errno = EIO;
        if (ok) done += std::size_t(w);
    }
    // Kept before close(), which may change errno. A failure of close() itself is reported only
    // when nothing failed earlier.
    int e = ok ? 0 : errno;
    if (fd >= 0 && ::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
}

bool Coverage::add_saved(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string kind;
    std::uint64_t a = 0, x = 0, y = 0;
    // Both kinds of line hold a word and three numbers, so one read serves them. Counts are added
    // to those already here, so loading the same file twice doubles them.
    while (in >> kind >> a >> x >> y) {
        // The size must fit the 16 bits that the slot and the key give it, and 0 would look like
        // an unused slot.
        if (kind == "b" && x > 0 && x <= 0xFFFF) {
            slot(std::uint32_t(a), std::uint32_t(x)).count += y;
        } else if (kind == "r") {
            branches_[std::uint32_t(a)].taken += x;
            branches_[std::uint32_t(a)].not_taken += y;
        }
    }
    return true;
}

std::string Coverage::lcov(const DebugInfo& info, const std::string& test_name) const {
    const auto counts = instruction_counts();
    const auto count_at = [&](std::uint32_t a) {
        auto it = counts.find(a);
        return it == counts.end() ? 0 : it->second;
    };
    struct File {
        std::map<int, std::uint64_t> lines;
        std::vector<const DebugInfo::Function*> functions;
        std::map<int, std::vector<std::uint32_t>> branches;  // by line, in address order
    };
    std::map<std::uint32_t, File> files;
    for (const DebugInfo::Row& r : info.rows) {
        std::uint64_t& c = files[r.file].lines[r.line];
        // The largest count, not the sum: a line with rows that ran 3 and 5 times gets 5, not 8.
        c = std::max(c, count_at(r.addr));
    }
    for (const DebugInfo::Function& f : info.functions) files[f.file].functions.push_back(&f);
    for (const auto& [addr, b] : branches_) {
        auto it =
            std::upper_bound(info.rows.begin(), info.rows.end(), addr,
                             [](std::uint32_t a, const DebugInfo::Row& r) { return a < r.addr; });
        if (it == info.rows.begin()) continue;
        // The rows are sorted by address, so the one before the first row past addr is the only
        // candidate. Its end is checked next because there can be gaps between rows.
        --it;
        if (addr >= it->end) continue;
        files[it->file].branches[it->line].push_back(addr);
    }

    std::ostringstream out;
    out << "TN:" << test_name << "\n";
    for (const auto& [index, f] : files) {
        // A library's code whose sources are not here (the C library's memcpy) has no page
        // genhtml could draw.
        std::error_code ec;
        // The overload with an error code makes a path that cannot be examined count as absent
        // instead of throwing.
        if (!std::filesystem::exists(info.files[index], ec)) continue;
        out << "SF:" << info.files[index] << "\n";
        std::size_t hit = 0;
        for (const DebugInfo::Function* fn : f.functions)
            out << "FN:" << fn->line << "," << fn->name << "\n";
        for (const DebugInfo::Function* fn : f.functions) {
            const std::uint64_t c = count_at(fn->low);
            hit += c != 0;
            out << "FNDA:" << c << "," << fn->name << "\n";
        }
        out << "FNF:" << f.functions.size() << "\nFNH:" << hit << "\n";
        std::size_t branches = 0, taken = 0;
        for (const auto& [line, addrs] : f.branches) {
            for (std::size_t k = 0; k < addrs.size(); ++k) {
                const Branch& b = branches_.at(addrs[k]);
                // k numbers the branches that share a source line, and the 0 or 1 after it tells
                // the taken way from the other. A branch taken 7 times and never passed over adds
                // 2 to the branches found and 1 to those hit.
                out << "BRDA:" << line << "," << k << ",0," << b.taken << "\n";
                out << "BRDA:" << line << "," << k << ",1," << b.not_taken << "\n";
                branches += 2;
                taken += (b.taken != 0) + (b.not_taken != 0);
            }
        }
        out << "BRF:" << branches << "\nBRH:" << taken << "\n";
        hit = 0;
        for (const auto& [line, c] : f.lines) {
            out << "DA:" << line << "," << c << "\n";
            hit += c != 0;
        }
        out << "LF:" << f.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
    return out.str();
}

}  // namespace emu

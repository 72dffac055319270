/*
 * Reads an ELF's DWARF through libdw into plain sorted tables that no longer depend on the
 * library. read_debug_info() walks the compilation units in file order, and the Reader gathers
 * rows and functions from each, sharing one file table between them. The sorting comes last, and
 * address lookups rely on it because they search by bisection.
 */
#include "vboard/views/debug_info.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace emu {

namespace {

struct Reader {
    DebugInfo info;
    std::map<std::string, std::uint32_t> file_index;

    std::uint32_t file(const std::string& path) {
        // Normalised so that one file reached by two spellings gets one index: /src/a/../b.c and
        // /src/b.c are the same entry.
        const std::string p = std::filesystem::path(path).lexically_normal().string();
        auto [it, added] = file_index.emplace(p, std::uint32_t(info.files.size()));
        if (added) info.files.push_back(p);
        return it->second;
    }

    void lines(Dwarf_Die* cu) {
        Dwarf_Lines* lines = nullptr;
        std::size_t n = 0;
        if (dwarf_getsrclines(cu, &lines, &n) != 0) return;
        DebugInfo::Row open;
        bool have = false;
        for (std::size_t i = 0; i < n; ++i) {
            Dwarf_Line* l = dwarf_onesrcline(lines, i);
            Dwarf_Addr addr = 0;
            int line = 0;
            bool end = false;
            dwarf_lineaddr(l, &addr);
            dwarf_lineno(l, &line);
            dwarf_lineendsequence(l, &end);
            if (have && addr > open.addr) {
                open.end = std::uint32_t(addr);
                info.rows.push_back(open);
            }
            // Cleared before the checks below, so that a skipped entry still ends the row before
            // it but opens none of its own.
            have = false;
            const char* src = dwarf_linesrc(l, nullptr, nullptr);
            // Line 0 is code the compiler made up; a sequence at 0 is discarded code.
            if (end || src == nullptr || line == 0) continue;
            open = DebugInfo::Row{std::uint32_t(addr), 0, file(src), line};
            have = true;
        }
    }

    void functions(Dwarf_Die* parent) {
        Dwarf_Die die;
        if (dwarf_child(parent, &die) != 0) return;
        do {
            const int tag = dwarf_tag(&die);
            if (tag == DW_TAG_namespace || tag == DW_TAG_class_type ||
                tag == DW_TAG_structure_type) {
                functions(&die);
                continue;
            }
            // In a do-while, continue goes on to the condition, so the walk still moves to the
            // next sibling.
            if (tag != DW_TAG_subprogram) continue;
            Dwarf_Addr low = 0, high = 0;
            // Declarations and functions that exist only inlined have no address range, and are
            // left out here.
            if (dwarf_lowpc(&die, &low) != 0 || dwarf_highpc(&die, &high) != 0 || high <= low)
                continue;
            Dwarf_Attribute a;
            // A definition may leave its name to the declaration or abstract entry it refers to;
            // dwarf_attr_integrate follows that reference.
            const char* name = dwarf_formstring(dwarf_attr_integrate(&die, DW_AT_name, &a));
            const char* decl = dwarf_decl_file(&die);
            int line = 0;
            dwarf_decl_line(&die, &line);
            if (name == nullptr || decl == nullptr) continue;
            info.functions.push_back(DebugInfo::Function{name, file(decl), line, std::uint32_t(low),
                                                         std::uint32_t(high)});
        } while (dwarf_siblingof(&die, &die) == 0);
    }
};

}  // namespace

const DebugInfo::Function* DebugInfo::function_at(std::uint32_t addr) const {
    auto it = std::upper_bound(functions.begin(), functions.end(), addr,
                               [](std::uint32_t a, const Function& f) { return a < f.low; });
    // No function starts at or below addr. Otherwise the one before is the last to start there,
    // and its high decides: with [0x100, 0x120) followed by 0x130, the address 0x124 gives null.
    if (it == functions.begin()) return nullptr;
    --it;
    return addr < it->high ? &*it : nullptr;
}

DebugInfo read_debug_info(const std::string& elf_path) {
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw DebugInfoError(elf_path + ": cannot be opened to read its DWARF");
    Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
    if (dw == nullptr) {
        ::close(fd);
        throw DebugInfoError(elf_path + ": no DWARF line table (build it with -g)");
    }
    Reader r;
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        // off is where the unit's header starts, and its first entry follows the header.
        if (dwarf_offdie(dw, off + header, &cu) != nullptr) {
            r.lines(&cu);
            r.functions(&cu);
        }
        off = next;
    }
    // Names and paths were copied into strings by now; the pointers libdw handed out end with this
    // call.
    dwarf_end(dw);
    ::close(fd);
    if (r.info.rows.empty())
        throw DebugInfoError(elf_path + ": no DWARF line table (build it with -g)");
    std::sort(r.info.rows.begin(), r.info.rows.end(),
              [](const DebugInfo::Row& a, const DebugInfo::Row& b) { return a.addr < b.addr; });
    std::sort(
        r.info.functions.begin(), r.info.functions.end(),
        [](const DebugInfo::Function& a, const DebugInfo::Function& b) { return a.low < b.low; });
    // The move is spelled out because a member of a local object is not moved on return by itself.
    return std::move(r.info);
}

}  // namespace emu

/*
 * Scans one folder, without going into its subfolders, and returns the full path of each entry
 * whose name has a temporary's shape; nothing is opened or deleted.
 */
#include "vboard/session/leftovers.hpp"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace emu {

std::vector<std::string> temporary_names(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() != prefix.size() + 6 || n.rfind(prefix, 0) != 0) continue;
        // The cast matters for bytes above 0x7F: isalnum is undefined for a negative value.
        if (!std::all_of(n.begin() + std::ptrdiff_t(prefix.size()), n.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        found.push_back(folder + "/" + n);
    }
    ::closedir(d);
    return found;
}

}  // namespace emu

// The board's page (emu/web/page/), compiled into the binary by embed.cmake.
#pragma once

#include <cstddef>

namespace emu::web {

struct PageFile {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

}  // namespace emu::web

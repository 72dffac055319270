#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

// One entry of the poll list. Records belong to their owners and are linked in place.
struct event_xpoll {
    std::uint8_t kind;
    event_xpoll* next;
    bool (*check)(void* arg);
    void (*callback)(void* arg);
    void* arg;
};

void event_init();
void event_xpoll_add(event_xpoll* entry, bool (*check)(void*), void (*callback)(void*), void* arg);
void event_poll_del(event_xpoll* entry);
void event_xpoll_del(event_xpoll* entry);

FW_END

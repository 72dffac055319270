#include "time/event.hpp"

FW_BEGIN

static event_xpoll* poll_list;
static std::uint8_t inited;

// Only the first call empties the list; entries added after it stay listed.
void event_init() {
    if (inited == 0) {
        poll_list = nullptr;
        inited = 1;
    }
}

// The newest entry goes first. The caller makes sure the entry is not listed already:
// a second add would link the list back onto itself.
void event_xpoll_add(event_xpoll* entry, bool (*check)(void*), void (*callback)(void*), void* arg) {
    entry->kind = 1;
    entry->check = check;
    entry->callback = callback;
    entry->arg = arg;
    entry->next = poll_list;
    poll_list = entry;
}

// Unlinks by address and walks on to the end. The unlinked entry keeps its fields, next
// included, so the walk carries on through its former successor.
void event_poll_del(event_xpoll* entry) {
    event_xpoll* previous = nullptr;
    for (event_xpoll* current = poll_list; current != nullptr; current = current->next) {
        if (current == entry) {
            if (previous == nullptr) {
                poll_list = current->next;
            } else {
                previous->next = current->next;
            }
        }
        previous = current;
    }
}

void event_xpoll_del(event_xpoll* entry) { event_poll_del(entry); }

FW_END

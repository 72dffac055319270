// The poll list as a walk from its head sees it. The head is private to the event module;
// a probe added in front shows it in its next link and is removed again.
#pragma once

#include <cstddef>
#include <vector>

#include "time/event.hpp"

inline std::vector<fw::event_xpoll*> poll_list_entries(std::size_t at_most = 16) {
    fw::event_xpoll probe{};
    fw::event_xpoll_add(&probe, nullptr, nullptr, nullptr);
    std::vector<fw::event_xpoll*> out;
    for (fw::event_xpoll* e = probe.next; e != nullptr && out.size() < at_most; e = e->next) {
        out.push_back(e);
    }
    fw::event_xpoll_del(&probe);
    return out;
}

#include "time/timer-opt.hpp"

FW_BEGIN

// The poll entry's check takes the untyped argument; the argument is the timer itself.
static bool check_expired(void* arg) { return timer_expired(static_cast<timer*>(arg)); }

// Removing first keeps the timer listed at most once; arming is left to timer_setup.
void timer_setcb(timer* t, void (*fn)(void*)) {
    event_xpoll_del(&t->poll);
    if (fn != nullptr) event_xpoll_add(&t->poll, check_expired, fn, t);
}

FW_END

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/support/poll_list.hpp"
#include "time/event.hpp"

namespace {

bool check_a(void*) { return true; }
bool check_b(void*) { return false; }
void callback_a(void*) {}
void callback_b(void*) {}

std::vector<fw::event_xpoll*> listed() { return poll_list_entries(); }

using List = std::vector<fw::event_xpoll*>;

class EventTest : public ::testing::Test {
protected:
    EventTest() { fw::event_init(); }
    fw::event_xpoll a{}, b{}, c{};
    int arg_a = 0, arg_b = 0;
};

TEST_F(EventTest, AddPutsTheNewestFirstWithItsFields) {
    fw::event_xpoll_add(&a, check_a, callback_a, &arg_a);
    fw::event_xpoll_add(&b, check_b, callback_b, &arg_b);

    EXPECT_EQ(listed(), (List{&b, &a}));
    EXPECT_EQ(b.next, &a);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(b.kind, 1);
    EXPECT_EQ(b.check, check_b);
    EXPECT_EQ(b.callback, callback_b);
    EXPECT_EQ(b.arg, &arg_b);
}

// Both removal operations, on the same cases.
TEST_F(EventTest, RemoveUnlinksByAddressAndLeavesTheEntryAsItWas) {
    for (void (*del)(fw::event_xpoll*) : {fw::event_poll_del, fw::event_xpoll_del}) {
        SCOPED_TRACE(del == fw::event_poll_del ? "event_poll_del" : "event_xpoll_del");

        // Tail: B, A without A.
        fw::event_xpoll_add(&a, check_a, callback_a, &arg_a);
        fw::event_xpoll_add(&b, check_b, callback_b, &arg_b);
        del(&a);
        EXPECT_EQ(listed(), (List{&b}));
        EXPECT_EQ(b.next, nullptr);
        EXPECT_EQ(a.kind, 1);
        EXPECT_EQ(a.check, check_a);
        EXPECT_EQ(a.arg, &arg_a);

        // Head: B removed leaves an empty list; A, B then without B makes A the head.
        del(&b);
        EXPECT_EQ(listed(), List{});
        fw::event_xpoll_add(&a, check_a, callback_a, &arg_a);
        fw::event_xpoll_add(&b, check_b, callback_b, &arg_b);
        del(&b);
        EXPECT_EQ(listed(), (List{&a}));

        // Middle: C, B, A without B; B keeps its link to A.
        fw::event_xpoll_add(&b, check_b, callback_b, &arg_b);
        fw::event_xpoll_add(&c, check_a, callback_a, nullptr);
        del(&b);
        EXPECT_EQ(listed(), (List{&c, &a}));
        EXPECT_EQ(b.next, &a);

        // Not listed: nothing changes.
        del(&b);
        EXPECT_EQ(listed(), (List{&c, &a}));
        EXPECT_EQ(c.next, &a);

        del(&c);
        del(&a);
        EXPECT_EQ(listed(), List{});
    }
}

TEST_F(EventTest, RemoveFromAnEmptyListDoesNothing) {
    fw::event_xpoll_del(&a);
    EXPECT_EQ(listed(), List{});
}

TEST_F(EventTest, LaterInitKeepsTheEntries) {
    fw::event_xpoll_add(&a, check_a, callback_a, nullptr);
    fw::event_xpoll_add(&b, check_b, callback_b, nullptr);
    fw::event_init();
    EXPECT_EQ(listed(), (List{&b, &a}));
}

// Relies on this test case running in a process of its own, as ctest runs each.
TEST(EventFirstInitTest, FirstInitDropsWhatWasAddedBefore) {
    fw::event_xpoll early{};
    fw::event_xpoll_add(&early, check_a, callback_a, nullptr);
    fw::event_init();
    EXPECT_EQ(listed(), List{});
}

}  // namespace

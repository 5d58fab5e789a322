#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ql {
namespace {

TEST(NotificationCenterTest, DeliversByNameWithThePayloadOnThePostingThread) {
    NotificationCenter c;
    std::vector<std::string> seen;
    int payload = 0;
    c.addObserver("ServerWentOnline", [&](const Notification& n) {
        seen.push_back("named:" + n.name);
        payload = n.objectAs<int>();
    });
    c.addObserver("", [&](const Notification& n) { seen.push_back("all:" + n.name); });
    c.post("ServerWentOnline", 42);
    c.post("ServerWentOffline");
    EXPECT_EQ((std::vector<std::string>{"named:ServerWentOnline", "all:ServerWentOnline", "all:ServerWentOffline"}), seen);
    EXPECT_EQ(42, payload);

    std::thread::id on;
    c.addObserver("FromElsewhere", [&](const Notification& n) {
        on = std::this_thread::get_id();
        EXPECT_EQ("", n.objectAs<std::string>());  // payload of another type reads as empty
    });
    std::thread::id poster;
    std::thread t([&] {
        poster = std::this_thread::get_id();
        c.post("FromElsewhere", 7);
    });
    t.join();
    EXPECT_EQ(poster, on);
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

TEST(NotificationCenterTest, RemovalAndAdditionDuringDelivery) {
    NotificationCenter c;
    std::string order;
    NotificationCenter::ObserverId second = 0, self = 0, added = 0;
    c.addObserver("N", [&](const Notification&) {
        order += 'A';
        c.removeObserver(second);  // removed before its turn: not called
        if (!added) added = c.addObserver("N", [&](const Notification&) { order += 'X'; });
    });
    second = c.addObserver("N", [&](const Notification&) { order += 'B'; });
    self = c.addObserver("N", [&](const Notification&) {
        order += 'S';
        c.removeObserver(self);  // removing itself while running is safe
    });
    c.post("N");
    EXPECT_EQ("AS", order);  // the observer added during delivery waits for the next post
    c.post("N");
    EXPECT_EQ("ASAX", order);
}

TEST(NotificationCenterTest, RemovingAnOwnerRemovesAllItsObservers) {
    NotificationCenter c;
    int owner1 = 0, owner2 = 0;
    int calls1 = 0, calls2 = 0;
    c.addObserver(&owner1, "A", [&](const Notification&) { ++calls1; });
    c.addObserver(&owner1, "B", [&](const Notification&) { ++calls1; });
    c.addObserver(&owner2, "A", [&](const Notification&) { ++calls2; });
    c.removeObserver(static_cast<const void*>(&owner1));
    c.removeObserver(static_cast<const void*>(nullptr));  // no owner: removes nothing
    c.post("A");
    c.post("B");
    EXPECT_EQ(0, calls1);
    EXPECT_EQ(1, calls2);
}

}  // namespace
}  // namespace ql

namespace ql {
namespace {

// Once removeObserver has returned, the observer's handler is neither running on another
// thread nor called again, so whatever it uses may be freed at once.
TEST(NotificationCenterTest, RemovalWaitsForACallRunningOnAnotherThread) {
    NotificationCenter c;
    std::atomic<bool> entered{false}, removalReturned{false}, calledAfterRemoval{false};
    std::atomic<int> calls{0};
    auto id = c.addObserver("N", [&](const Notification&) {
        if (removalReturned) calledAfterRemoval = true;
        ++calls;
        entered = true;
        // Long enough for a removal that does not wait to return meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (removalReturned) calledAfterRemoval = true;
    });
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) c.post("N");
    });
    while (!entered) std::this_thread::yield();
    c.removeObserver(id);
    removalReturned = true;
    int callsAtRemoval = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    poster.join();
    EXPECT_FALSE(calledAfterRemoval);
    EXPECT_EQ(calls, callsAtRemoval);
}

// An observer may remove itself from inside its own handler while the same notification
// is being handled on another thread too: the removal waits for the other call only.
TEST(NotificationCenterTest, SelfRemovalInsideTheHandlerNeverDeadlocks) {
    NotificationCenter c;
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    NotificationCenter::ObserverId id = 0;
    id = c.addObserver("N", [&](const Notification&) {
        ++calls;
        ++inside;
        while (calls < 2) std::this_thread::yield();  // both threads inside before either removes
        c.removeObserver(id);
        --inside;
    });
    std::thread a([&] { c.post("N"); });
    std::thread b([&] { c.post("N"); });
    a.join();
    b.join();
    int after = calls;
    c.post("N");
    EXPECT_EQ(calls, after);  // gone for good
    EXPECT_GE(after, 1);
    // An owner's observers removing themselves through the owner key, likewise.
    int owner = 0, ownerCalls = 0;
    c.addObserver(&owner, "M", [&](const Notification&) {
        ++ownerCalls;
        c.removeObserver(static_cast<const void*>(&owner));
    });
    c.post("M");
    c.post("M");
    EXPECT_EQ(ownerCalls, 1);
}

}  // namespace
}  // namespace ql

// The single-threaded signal: slots run in connection order, may disconnect slots during
// an emission, and may destroy the signal's owner (a socket torn down by its own close
// event), after which nothing more runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/xmpp/Signal.h"

using ql::Signal;

TEST(Signal, SlotsRunInOrderAndDisconnectsDuringEmissionTakeEffectAtOnce) {
    Signal<int> sig;
    std::string trace;
    Signal<int>::Connection second = 0;
    sig.connect([&](int v) {
        trace += "a" + std::to_string(v);
        sig.disconnect(second);
    });
    second = sig.connect([&](int) { trace += "b"; });
    sig.connect([&](int) { trace += "c"; });
    sig.connectFirst([&](int) { trace += "0"; });
    sig(7);
    EXPECT_EQ(trace, "0a7c");
    trace.clear();
    sig(1);
    EXPECT_EQ(trace, "0a1c");
}

TEST(Signal, ASlotMayDestroyTheOwnerOfTheSignal) {
    struct Owner {
        Signal<> closed;
    };
    auto owner = std::make_unique<Owner>();
    int after = 0;
    owner->closed.connect([&] { owner.reset(); });
    owner->closed.connect([&] { ++after; });
    owner->closed();  // must neither touch the freed signal nor call the second slot
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(after, 0);
}

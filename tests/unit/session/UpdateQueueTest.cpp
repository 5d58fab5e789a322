#include <gtest/gtest.h>

#include <thread>

#include "platform/RunLoop.h"
#include "screen/UpdateQueue.h"

namespace ql {
namespace {

TEST(UpdateQueue, OverflowWidensTheFirstEntryAndLosesNothing) {
    int drains = 0;
    UpdateQueue q([&](double) { ++drains; });
    for (int i = 0; i < 600; ++i) q.add(Rect(i, i % 7, 1, 1));
    EXPECT_EQ(drains, 1) << "only the first rectangle after a drain schedules one";
    auto s = q.snapshot();
    ASSERT_EQ(s.size(), 512u);
    // Slot 0: rectangle 0 and every overflowing one (512..599).
    Rect expect = Rect(0, 0, 1, 1);
    for (int i = 512; i < 600; ++i) expect = expect.unionWith(Rect(i, i % 7, 1, 1));
    EXPECT_EQ(s[0], expect);
    for (int i = 1; i < 512; ++i) EXPECT_EQ(s[size_t(i)], Rect(i, i % 7, 1, 1));
    auto drained = q.take();
    EXPECT_FALSE(drained.empty());
    EXPECT_EQ(q.count(), 0);
    EXPECT_FALSE(q.consumeRequested());
    q.add(Rect(0, 0, 2, 2));
    EXPECT_EQ(drains, 2) << "the first rectangle after a drain schedules the next one";
}

TEST(UpdateQueue, AnUpdateIsDrainedWhenItFinishes) {
    // The hold is timed on this thread's loop's clock, which the test moves.
    auto clock = std::make_shared<ManualClock>(1000.0);
    RunLoop::current().setClock(clock);
    struct RealClockAfter {
        ~RealClockAfter() { RunLoop::current().setClock(std::make_shared<SystemClock>()); }
    } realClockAfter;
    std::vector<double> asked;
    UpdateQueue q([&](double delay) { asked.push_back(delay); });
    q.add(Rect(0, 0, 10, 10));
    q.add(Rect(20, 0, 10, 10));
    // The first rectangle asks for a late drain only; before the update ends nothing is due.
    EXPECT_EQ(asked, (std::vector<double>{UpdateQueue::kHoldSeconds}));
    EXPECT_TRUE(q.takeDue().empty());
    EXPECT_EQ(q.count(), 2);
    q.updateFinished();
    q.updateFinished();
    EXPECT_EQ(asked, (std::vector<double>{UpdateQueue::kHoldSeconds, 0}));
    EXPECT_EQ(q.takeDue().size(), 2u);
    EXPECT_EQ(q.count(), 0);
    // An update without rectangles asks for nothing.
    q.updateFinished();
    EXPECT_EQ(asked.size(), 2u);
    // An update whose end does not come is drained once its first rectangle has waited.
    q.add(Rect(0, 0, 1, 1));
    EXPECT_TRUE(q.takeDue().empty());
    clock->advance(UpdateQueue::kHoldSeconds - 0.01);
    EXPECT_TRUE(q.takeDue().empty()) << "drained before the hold";
    clock->advance(0.02);
    EXPECT_EQ(q.takeDue().size(), 1u);
}

TEST(UpdateQueue, MergeRules) {
    struct Case {
        const char* what;
        std::vector<Rect> in;
        std::vector<Rect> out;
    };
    const Case cases[] = {
        {"identical rectangles merge", {Rect(5, 5, 10, 10), Rect(5, 5, 10, 10)}, {Rect(5, 5, 10, 10)}},
        {"a shared edge keeps them apart", {Rect(0, 0, 10, 10), Rect(10, 0, 10, 10)},
         {Rect(0, 0, 10, 10), Rect(10, 0, 10, 10)}},
        {"overlapping rectangles merge", {Rect(0, 0, 10, 10), Rect(5, 0, 10, 10)}, {Rect(0, 0, 15, 10)}},
        // A and C overlap but B, between them in sort order, overlaps neither.
        {"only neighbours in sort order are compared",
         {Rect(0, 0, 10, 10), Rect(100, 0, 5, 5), Rect(5, 5, 10, 10)},
         {Rect(0, 0, 10, 10), Rect(100, 0, 5, 5), Rect(5, 5, 10, 10)}},
        {"sorted by row, then column", {Rect(50, 20, 1, 1), Rect(10, 20, 1, 1), Rect(90, 3, 1, 1)},
         {Rect(90, 3, 1, 1), Rect(10, 20, 1, 1), Rect(50, 20, 1, 1)}},
    };
    for (const auto& c : cases) {
        auto r = c.in;
        UpdateQueue::mergeOverlappingUpdateRects(r);
        EXPECT_EQ(r, c.out) << c.what;
    }
}

TEST(UpdateQueue, SortIsWellDefinedOnTallScreens) {
    // Keys of the form x + 10000 * y collapse in single precision past y ~ 1700; the order
    // must still be a strict weak ordering with every rectangle kept exactly once.
    std::vector<Rect> r;
    for (int y = 16000; y > 1600; y -= 3)
        for (int x = 0; x < 3; ++x) r.push_back(Rect(x * 20, y, 1, 1));
    auto before = r.size();
    UpdateQueue::mergeOverlappingUpdateRects(r);
    ASSERT_EQ(r.size(), before);
    for (size_t i = 1; i < r.size(); ++i) {
        bool ordered = r[i - 1].y() < r[i].y() || (r[i - 1].y() == r[i].y() && r[i - 1].x() < r[i].x());
        ASSERT_TRUE(ordered) << i;
    }
}

TEST(UpdateQueue, QueueingFromManyThreadsKeepsTheCount) {
    UpdateQueue q;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&q, t] {
            for (int i = 0; i < 1000; ++i) q.add(Rect(t, i, 1, 1));
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(q.count(), 512);
}

}  // namespace
}  // namespace ql

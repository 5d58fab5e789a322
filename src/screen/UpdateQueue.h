// The queue of updated frame-buffer rectangles between the decoding thread and the tiles:
// at most 512 entries behind one lock; when full, a new rectangle widens the first entry, so
// no update is ever lost. The rectangles of a server update are drawn together once the
// update has finished (one frame per update, never a half-drawn one); the first rectangle
// after a drain also asks for a drain after kHoldSeconds, so that an update whose end is
// slow to come still shows as it arrives.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ui/Geometry.h"
#include "session/SessionScreen.h"

namespace ql {

class UpdateQueue : public ScreenUpdateQueue {
public:
    static constexpr int kCapacity = 512;
    static constexpr double kHoldSeconds = 0.25;

    // `scheduleDrain(delay)` is called (outside the lock, on the queuing thread) to ask for
    // a drain (takeDue) after `delay` seconds. The hold is timed on the clock of the loop
    // of the thread that makes the queue (the main thread, which drains it).
    using Scheduler = std::function<void(double delay)>;
    explicit UpdateQueue(Scheduler scheduleDrain = {})
        : schedule_(std::move(scheduleDrain)), loop_(&RunLoop::current()) {}

    // Sets the drain request before the queue is shared with the decoding thread.
    void setScheduler(Scheduler scheduleDrain) { schedule_ = std::move(scheduleDrain); }

    void updateScreenViewsWithRect(const FbRect& r) override;
    // The server update whose rectangles were queued is complete: drain now.
    void updateFinished() override;
    bool quitting() const override { return quitting_.load(); }
    void setQuitting(bool q) override { quitting_ = q; }
    bool fullUpdateNeeded() const override { return fullUpdateNeeded_.load(); }
    void setFullUpdateNeeded(bool f) override { fullUpdateNeeded_ = f; }

    // Queues a rectangle (frame-buffer pixels); false when it did not schedule a drain.
    bool add(const Rect& r);
    // Merges, hands out and empties the queue (main thread); the next add schedules again.
    std::vector<Rect> take();
    // take() once the queued update has finished or its first rectangle has waited
    // kHoldSeconds; nothing (and the queue kept) before.
    std::vector<Rect> takeDue();
    // For tests: the queue as it stands.
    std::vector<Rect> snapshot() const;
    int count() const;
    bool consumeRequested() const;
    // How many updates have been marked finished since the queue was made.
    uint64_t finishedUpdates() const { return finishedUpdates_.load(); }

    // Sorts by the origins (top to bottom, then left to right) and merges each rectangle
    // into the last kept one when the two overlap (their union is smaller than both areas
    // together). One pass; only neighbours in sort order are compared.
    static void mergeOverlappingUpdateRects(std::vector<Rect>& rects);

private:
    mutable std::mutex m_;
    std::array<Rect, kCapacity> rects_{};
    int count_ = 0;
    bool consumeRequested_ = false;
    bool finished_ = false;
    double firstQueued_ = 0;
    std::atomic<bool> quitting_{false};
    std::atomic<bool> fullUpdateNeeded_{false};
    std::atomic<uint64_t> finishedUpdates_{0};
    Scheduler schedule_;
    RunLoop* loop_;
};

}  // namespace ql

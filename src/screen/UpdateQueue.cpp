/*
 * Gathers changed rectangles under one mutex and hands them out in merged batches. add and
 * updateFinished change the state under the lock but call the scheduler after releasing it,
 * because a scheduler that drained at once would otherwise block on the same mutex. takeDue
 * decides whether the batch is ripe and leaves the emptying to take, which resets the count, the
 * request and the finished mark together.
 */
#include "screen/UpdateQueue.h"

#include <algorithm>
#include <cstdint>

namespace ql {

void UpdateQueue::updateScreenViewsWithRect(const FbRect& r) {
    if (r.empty()) return;
    add(Rect(r.x, r.y, r.w, r.h));
}

bool UpdateQueue::add(const Rect& r) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (count_ >= kCapacity)
            rects_[0] = rects_[0].unionWith(r);
        else
            rects_[size_t(count_++)] = r;
        // Later rectangles of the batch keep the first one's time, so a steady stream cannot push
        // the drain back.
        if (!consumeRequested_) {
            consumeRequested_ = true;
            firstQueued_ = loop_->now();
            schedule = true;
        }
    }
    if (schedule && schedule_) schedule_(kHoldSeconds);
    return schedule;
}

void UpdateQueue::updateFinished() {
    {
        std::lock_guard<std::mutex> l(m_);
        if (count_ == 0 || finished_) return;
        finished_ = true;
    }
    ++finishedUpdates_;
    if (schedule_) schedule_(0);
}

std::vector<Rect> UpdateQueue::take() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<Rect> out(rects_.begin(), rects_.begin() + count_);
    mergeOverlappingUpdateRects(out);
    count_ = 0;
    consumeRequested_ = false;
    finished_ = false;
    return out;
}

std::vector<Rect> UpdateQueue::takeDue() {
    {
        std::lock_guard<std::mutex> l(m_);
        if (count_ == 0) return {};
        if (!finished_ && loop_->now() - firstQueued_ < kHoldSeconds)
            return {};
    }
    return take();
}

std::vector<Rect> UpdateQueue::snapshot() const {
    std::lock_guard<std::mutex> l(m_);
    return std::vector<Rect>(rects_.begin(), rects_.begin() + count_);
}

int UpdateQueue::count() const {
    std::lock_guard<std::mutex> l(m_);
    return count_;
}

bool UpdateQueue::consumeRequested() const {
    std::lock_guard<std::mutex> l(m_);
    return consumeRequested_;
}

void UpdateQueue::mergeOverlappingUpdateRects(std::vector<Rect>& r) {
    if (r.size() < 2) return;
    // A strict weak ordering on the origins (row first), so that the sort is well defined
    // for any screen height.
    std::stable_sort(r.begin(), r.end(), [](const Rect& a, const Rect& b) {
        if (a.y() != b.y()) return a.y() < b.y();
        return a.x() < b.x();
    });
    auto area = [](const Rect& x) { return int64_t(x.width() * x.height()); };
    size_t k = 0;
    for (size_t j = 1; j < r.size(); ++j) {
        Rect u = r[k].unionWith(r[j]);
        // Two 10 by 10 rectangles at x 0 and x 5 in one row have a union of 150 against 200
        // together and merge; at x 0 and x 10 the union is 200, not smaller, and both stay.
        if (area(u) < area(r[k]) + area(r[j]))
            r[k] = u;
        else
            r[++k] = r[j];
    }
    r.resize(k + 1);
}

}  // namespace ql

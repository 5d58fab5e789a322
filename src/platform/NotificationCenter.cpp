#include "platform/NotificationCenter.h"

#include <algorithm>
#include <memory>

namespace ql {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter c;
    return c;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Handler handler) {
    return addObserver(nullptr, name, std::move(handler));
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const void* owner, const std::string& name,
                                                               Handler handler) {
    std::lock_guard<std::mutex> l(m_);
    ObserverId id = next_++;
    entries_.push_back({id, owner, name, std::make_shared<Handler>(std::move(handler))});
    return id;
}

template <class Match>
void NotificationCenter::removeWhere(Match match) {
    std::unique_lock<std::mutex> l(m_);
    std::vector<ObserverId> removed;
    for (const Entry& e : entries_)
        if (match(e)) removed.push_back(e.id);
    if (removed.empty()) return;
    std::erase_if(entries_, [&](const Entry& e) { return match(e); });
    // Calls that started before the removal finish first. A call on this very thread is
    // the caller's own (a handler removing itself): it cannot be waited for.
    const auto self = std::this_thread::get_id();
    callEnded_.wait(l, [&] {
        return std::none_of(running_.begin(), running_.end(), [&](const Call& c) {
            return c.thread != self && std::find(removed.begin(), removed.end(), c.id) != removed.end();
        });
    });
}

void NotificationCenter::removeObserver(ObserverId id) {
    removeWhere([id](const Entry& e) { return e.id == id; });
}

void NotificationCenter::removeObserver(const void* owner) {
    if (!owner) return;
    removeWhere([owner](const Entry& e) { return e.owner == owner; });
}

void NotificationCenter::post(const std::string& name, std::any object) {
    std::vector<std::pair<ObserverId, std::shared_ptr<Handler>>> targets;
    {
        std::lock_guard<std::mutex> l(m_);
        for (auto& e : entries_)
            if (e.name.empty() || e.name == name) targets.emplace_back(e.id, e.handler);
    }
    Notification n{name, std::move(object)};
    const auto self = std::this_thread::get_id();
    for (auto& target : targets) {
        const ObserverId id = target.first;  // a plain variable: clang 14 cannot capture bindings
        auto& h = target.second;
        {
            // An observer removed since the list was taken (by an earlier handler of this
            // post, or on another thread) is not called. The check and the registration of
            // the call are one step, so a removal either comes first or waits for the call.
            std::lock_guard<std::mutex> l(m_);
            bool live = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
            if (!live) continue;
            running_.push_back({id, self});
        }
        struct EndCall {
            NotificationCenter& c;
            ObserverId id;
            std::thread::id thread;
            ~EndCall() {
                {
                    std::lock_guard<std::mutex> l(c.m_);
                    auto it = std::find_if(c.running_.begin(), c.running_.end(),
                                           [&](const Call& r) { return r.id == id && r.thread == thread; });
                    if (it != c.running_.end()) c.running_.erase(it);
                }
                c.callEnded_.notify_all();
            }
        } end{*this, id, self};
        (*h)(n);
    }
}

}  // namespace ql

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

void NotificationCenter::removeObserver(ObserverId id) {
    std::lock_guard<std::mutex> l(m_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; }),
                   entries_.end());
}

void NotificationCenter::removeObserver(const void* owner) {
    if (!owner) return;
    std::lock_guard<std::mutex> l(m_);
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.owner == owner; }),
        entries_.end());
}

void NotificationCenter::post(const std::string& name, std::any object) {
    std::vector<std::pair<ObserverId, std::shared_ptr<Handler>>> targets;
    {
        std::lock_guard<std::mutex> l(m_);
        for (auto& e : entries_)
            if (e.name.empty() || e.name == name) targets.emplace_back(e.id, e.handler);
    }
    Notification n{name, std::move(object)};
    for (auto& target : targets) {
        const ObserverId id = target.first;  // a plain variable: clang 14 cannot capture bindings
        auto& h = target.second;
        bool live;
        {
            // An observer removed by an earlier handler of this post is not called.
            std::lock_guard<std::mutex> l(m_);
            live = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
        }
        if (live) (*h)(n);
    }
}

}  // namespace ql

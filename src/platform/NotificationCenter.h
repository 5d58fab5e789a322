// Named notifications with an object payload, delivered synchronously on the posting
// thread to every observer of that name (or of every name, for an empty name).
//
// Removing an observer is final: once removeObserver returns, that observer is not
// running on any other thread and will not be called again, so whatever its handler
// uses may be freed. An observer may remove itself (or another) from inside a handler
// on the same thread; two threads whose handlers remove each other's observers at once
// would wait for each other, so do not do that.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ql {

struct Notification {
    std::string name;
    std::any object;  // the payload; observers any_cast it to the type the poster documents

    template <class T>
    T objectAs() const {
        if (auto p = std::any_cast<T>(&object)) return *p;
        return T{};
    }
};

class NotificationCenter {
public:
    using ObserverId = uint64_t;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // Observes `name` (all names when empty). Returns a token for removeObserver.
    ObserverId addObserver(const std::string& name, Handler handler);
    void removeObserver(ObserverId id);
    // Observers registered for an owner key can be removed together.
    ObserverId addObserver(const void* owner, const std::string& name, Handler handler);
    void removeObserver(const void* owner);

    void post(const std::string& name, std::any object = {});
    void post(const Notification& n) { post(n.name, n.object); }

private:
    struct Entry {
        ObserverId id;
        const void* owner;
        std::string name;
        std::shared_ptr<Handler> handler;
    };
    struct Call {
        ObserverId id;
        std::thread::id thread;
    };
    // Removes the matching entries and returns once none of them runs on another thread.
    template <class Match>
    void removeWhere(Match match);

    std::mutex m_;
    std::condition_variable callEnded_;
    std::vector<Entry> entries_;
    std::vector<Call> running_;  // handler calls under way
    ObserverId next_ = 1;
};

}  // namespace ql

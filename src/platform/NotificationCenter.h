// Named notifications with an object payload, delivered synchronously on the posting
// thread to every observer of that name (or of every name, for an empty name).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    std::mutex m_;
    std::vector<Entry> entries_;
    ObserverId next_ = 1;
};

}  // namespace ql

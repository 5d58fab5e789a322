// The process-wide instance of a store kept in one file: made on first use at the path
// set last (or the store's default path, worked out then) and kept for the life of the
// process, so that callers may hold references to it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace ql {

template <class T>
class StandardInstance {
public:
    // `make` builds the instance for a path (default: T(path)).
    explicit StandardInstance(std::string (*defaultPath)(), std::unique_ptr<T> (*make)(const std::string&) = nullptr)
        : defaultPath_(defaultPath), make_(make) {}

    T& get() {
        std::lock_guard<std::mutex> l(m_);
        if (!instance_) instance_ = make_ ? make_(resolve(pending_)) : std::make_unique<T>(resolve(pending_));
        return *instance_;
    }

    // Sets the path for the instance; an empty path means the default. When the instance
    // exists already, `retarget(instance, resolvedPath)` moves it there (under the lock).
    template <class Retarget>
    void setPath(const std::string& path, Retarget&& retarget) {
        std::lock_guard<std::mutex> l(m_);
        pending_ = path;
        if (instance_) retarget(*instance_, resolve(path));
    }

private:
    std::string resolve(const std::string& path) const { return path.empty() ? defaultPath_() : path; }

    std::string (*defaultPath_)();
    std::unique_ptr<T> (*make_)(const std::string&);
    std::mutex m_;
    std::string pending_;
    std::unique_ptr<T> instance_;
};

}  // namespace ql

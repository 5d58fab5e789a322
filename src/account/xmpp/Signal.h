// A small single-threaded signal: any number of slots, called in connection order.
// Slots may disconnect themselves (or others) while the signal is being emitted, and may
// destroy the object that owns the signal: the emission then ends after that slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ql {

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    using Connection = uint64_t;

    Signal() = default;
    // Copies share the slots but not the lifetime token.
    Signal(const Signal& o) : slots_(o.slots_), next_(o.next_) {}
    Signal& operator=(const Signal& o) {
        slots_ = o.slots_;
        next_ = o.next_;
        return *this;
    }

    Connection connect(Slot slot) {
        auto id = next_++;
        slots_.push_back({id, std::make_shared<Slot>(std::move(slot))});
        return id;
    }
    // Connects a slot that runs before every slot connected so far.
    Connection connectFirst(Slot slot) {
        auto id = next_++;
        slots_.insert(slots_.begin(), Entry{id, std::make_shared<Slot>(std::move(slot))});
        return id;
    }
    void disconnect(Connection id) {
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->id == id) {
                slots_.erase(it);
                return;
            }
        }
    }
    void disconnectAll() { slots_.clear(); }
    bool empty() const { return slots_.empty(); }

    void operator()(Args... args) const {
        // A copy, so that slots that connect or disconnect during the emission are safe.
        auto snapshot = slots_;
        std::weak_ptr<int> life = life_;
        for (auto& e : snapshot) {
            if (life.expired()) return;  // a slot destroyed the signal's owner
            bool still = false;
            for (auto& cur : slots_) still = still || cur.id == e.id;
            if (still) (*e.slot)(args...);
        }
    }

private:
    struct Entry {
        Connection id;
        std::shared_ptr<Slot> slot;
    };
    std::vector<Entry> slots_;
    Connection next_ = 1;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);  // expires with the signal
};

}  // namespace ql

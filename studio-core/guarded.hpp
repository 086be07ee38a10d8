// Guarded<T>: a value that can only be reached while its own mutex is held, so that each lock
// sits next to the data it guards. Safe to use from any thread.
#pragma once

#include <mutex>
#include <utility>

namespace studio_core {

template <class T>
class Guarded {
public:
    class Locked {
    public:
        explicit Locked(Guarded& owner) : lock_(owner.mutex_), value_(owner.value_) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Locked lock() { return Locked(*this); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace studio_core

// The asynchronous RPC calls of a chunk-store client whose done closures have
// not finished, so that its Shutdown can wait for them. Shared with those
// closures (through a shared_ptr), so it outlives the client. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace moruk::tevo::store::cc {

class CallsInFlight {
public:
    void Add() {
        std::lock_guard<std::mutex> g(mu_);
        ++count_;
    }
    // A call's closure has finished.
    void Done() {
        std::lock_guard<std::mutex> g(mu_);
        --count_;
        cv_.notify_all();
    }
    // True when a closure may complete its call (Leave follows); false once
    // the waiter gave the calls up, the call no longer counted then.
    bool Enter() {
        std::lock_guard<std::mutex> g(mu_);
        if (abandoned_) {
            --count_;
            return false;
        }
        ++running_;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> g(mu_);
        --running_;
        --count_;
        cv_.notify_all();
    }
    // True when none is left within the bound.
    bool WaitIdle(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, bound, [this] { return count_ == 0; });
    }
    // Waits up to `bound` for every call, then gives the rest up, waiting
    // only for closures already past Enter. The number given up.
    size_t WaitOrAbandon(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!abandoned_ && cv_.wait_for(lock, bound, [this] { return count_ == 0; })) return 0;
        abandoned_ = true;
        cv_.wait(lock, [this] { return running_ == 0; });
        return count_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> g(mu_);
        return count_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    size_t count_ = 0;
    size_t running_ = 0;
    bool abandoned_ = false;
};

}  // namespace moruk::tevo::store::cc

// Cancellation contexts and the one timer thread that fires their time-outs.
#include "context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cuvara {

// Holds the state behind a context and ends it by hand or by deadline. Copies of a Context share
// one State, and both cancel() and the timer thread go through finish(), which records the reason,
// wakes sleepers and runs the callbacks. The timer holds only weak pointers, so a pending deadline
// does not keep an abandoned context alive.
struct Context::State {
    std::mutex mutex;
    std::condition_variable woken;
    CancelReason reason = CancelReason::none;
    int nextHandle = 1;
    std::map<int, std::function<void()>> callbacks;

    void finish(CancelReason why) {
        std::map<int, std::function<void()>> run;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The first reason stays: a time-out that follows a cancel changes nothing and runs no
            // callback twice.
            if (reason != CancelReason::none) return;
            reason = why;
            // Taking the callbacks out lets them run without the mutex, so one may call forget()
            // or onCancel() on this context without deadlock.
            run.swap(callbacks);
        }
        woken.notify_all();
        for (auto & [handle, fn] : run) fn();
    }
};

namespace {

// Deadlines of live contexts; one thread sleeps until the earliest and cancels it.
class Timer {
public:
    void add(std::chrono::steady_clock::time_point at, std::weak_ptr<Context::State> s) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();  // lives as long as the process
            started_ = true;
        }
        due_.emplace(at, std::move(s));
        // The new deadline may be earlier than the one the thread is sleeping towards, so it has
        // to look again.
        wake_.notify_all();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            std::weak_ptr<Context::State> s = first->second;
            due_.erase(first);
            // Callbacks run unlocked, since one that creates a timed context calls add(), which
            // takes this same mutex.
            lock.unlock();
            if (auto live = s.lock()) live->finish(CancelReason::timedOut);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Context::State>> due_;
    bool started_ = false;
};

Timer & timer() {
    static Timer * t = new Timer;  // never destroyed: its thread outlives static destruction
    return *t;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withTimeout(std::chrono::milliseconds limit) {
    auto s = std::make_shared<State>();
    timer().add(std::chrono::steady_clock::now() + limit, s);
    return Context(s);
}

void Context::cancel() const { state_->finish(CancelReason::cancelled); }

bool Context::done() const { return reason() != CancelReason::none; }

CancelReason Context::reason() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reason;
}

int Context::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->reason == CancelReason::none) {
            int h = state_->nextHandle++;
            state_->callbacks.emplace(h, std::move(fn));
            return h;
        }
    }
    // Already cancelled: fn runs outside the lock, and 0 matches no stored callback because
    // handles start at 1.
    fn();
    return 0;
}

void Context::forget(int handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->callbacks.erase(handle);
}

bool Context::sleepFor(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate is checked before waiting, so a context that is already cancelled returns true
    // at once.
    return state_->woken.wait_for(lock, limit, [&] { return state_->reason != CancelReason::none; });
}

}  // namespace cuvara

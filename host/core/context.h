// Cancellation contexts: a shared flag that work checks and that runs registered callbacks (killing a
// child's process group, waking a waiter) the moment it is cancelled or its time-out passes.
// A context never owns the work it cancels and never blocks inside cancel() beyond its callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace cuvara {

enum class CancelReason { none, cancelled, timedOut };

class Context {
public:
    // A context that ends only when cancelled: not bound to any request (job contexts).
    static Context background();
    // A context that cancels itself with `timedOut` once `limit` has passed.
    static Context withTimeout(std::chrono::milliseconds limit);

    // Cancels once; later calls do nothing. Runs the callbacks on the calling thread.
    void cancel() const;
    bool done() const;
    CancelReason reason() const;
    // Registers fn to run at cancellation (at once, on this thread, when already cancelled).
    // Returns a handle for forget().
    int onCancel(std::function<void()> fn) const;
    void forget(int handle) const;
    // Sleeps up to `limit`; true when woken by cancellation.
    bool sleepFor(std::chrono::milliseconds limit) const;

    struct State;
private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace cuvara

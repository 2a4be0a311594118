// The event stream's publishing side: emit() offers one encoded event to every connected stream's queue.
// Offering never waits: a full queue (512 events) misses the event, so no reader can slow a publisher.
// Nothing is replayed; a stream sees only what is emitted while it is subscribed.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "platform.h"
#include "rpc.h"

namespace cuvara {

constexpr size_t subscriberQueueRoom = 512;  // events

// One connected stream. Its waker is woken whenever events wait.
class Subscriber {
public:
    Subscriber() = default;
    Subscriber(const Subscriber &) = delete;
    Subscriber & operator=(const Subscriber &) = delete;

    bool offer(const std::shared_ptr<const std::string> & event);  // false when the queue is full
    std::deque<std::shared_ptr<const std::string>> takeAll();      // clears the wake-up too
    const platform::Waker & waker() const { return waker_; }  // its error() says why it could not be made

    std::string page;  // the page load this stream serves; set before it is subscribed, never after

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    platform::Waker waker_;
};

// Publishes {"name": name, "detail": detail}, encoded once, to every subscriber. Callable from any task;
// callers release their own locks first.
void emit(const std::string & name, const Json & detail);

// A new subscriber among those emit reaches; null (with `error`) when its wake-up cannot be made: a stream
// without one would never learn that events wait. `page` names the page load the stream serves ("" for
// none): while a page has a stream open, work done for it (a chat turn) knows someone is reading.
std::shared_ptr<Subscriber> subscribe(std::string & error, const std::string & page = "");
void unsubscribe(const std::shared_ptr<Subscriber> & s);
size_t subscriberCount();

// How long the page load `page` has gone without an open event stream, counted from `since` at the
// earliest: zero while one is open; none when the page name is empty.
std::optional<std::chrono::steady_clock::duration> pageAbsence(const std::string & page,
                                                                std::chrono::steady_clock::time_point since);

}  // namespace cuvara

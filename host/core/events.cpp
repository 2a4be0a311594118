// Subscriber queues and emit.
#include "events.h"
#include "faults.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

namespace cuvara {

namespace {

std::mutex subscriberLock;
std::set<std::shared_ptr<Subscriber>> subscribers;  // guarded by subscriberLock

}  // namespace

Subscriber::Subscriber() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) wakeError_ = errno;
}

Subscriber::~Subscriber() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool Subscriber::offer(const std::shared_ptr<const std::string> & event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= subscriberQueueRoom) return false;
        queue_.push_back(event);
    }
    uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);  // cannot block: the counter saturates far above 512
    (void) n;
    return true;
}

std::deque<std::shared_ptr<const std::string>> Subscriber::takeAll() {
    uint64_t count;
    ssize_t n = read(wakeFd_, &count, sizeof count);
    (void) n;
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<std::shared_ptr<const std::string>> out;
    out.swap(queue_);
    return out;
}

void emit(const std::string & name, const Json & detail) {
    Json event = Json::object();
    event["name"] = name;
    event["detail"] = detail;
    auto encoded = std::make_shared<const std::string>(compact(event));
    std::lock_guard<std::mutex> lock(subscriberLock);
    for (const auto & s : subscribers) s->offer(encoded);
}

std::shared_ptr<Subscriber> subscribe(std::string & error) {
    auto s = std::make_shared<Subscriber>();
    try {
        passFaultPoint("event-wake");  // stands for the system refusing the descriptor
    } catch (const std::exception & e) {
        error = e.what();
        return nullptr;
    }
    if (s->wakeFd() < 0) {
        error = strerror(s->wakeError());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(subscriberLock);
    subscribers.insert(s);
    return s;
}

void unsubscribe(const std::shared_ptr<Subscriber> & s) {
    std::lock_guard<std::mutex> lock(subscriberLock);
    subscribers.erase(s);
}

size_t subscriberCount() {
    std::lock_guard<std::mutex> lock(subscriberLock);
    return subscribers.size();
}

}  // namespace cuvara

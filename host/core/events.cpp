// Subscriber queues and emit.
#include "events.h"
#include "faults.h"

#include <map>
#include <set>

namespace cuvara {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex subscriberLock;
std::set<std::shared_ptr<Subscriber>> subscribers;  // guarded by subscriberLock

// The page loads that have opened a stream: how many are open now and when the last one closed. A page
// gone for longer than this is forgotten (its turns have long been stopped).
struct PagePresence {
    int open = 0;
    Clock::time_point left;
};
std::map<std::string, PagePresence> pages;  // guarded by subscriberLock
constexpr auto pageMemory = std::chrono::minutes(10);

}  // namespace

bool Subscriber::offer(const std::shared_ptr<const std::string> & event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= subscriberQueueRoom) return false;
        queue_.push_back(event);
    }
    waker_.wake();
    return true;
}

std::deque<std::shared_ptr<const std::string>> Subscriber::takeAll() {
    waker_.clear();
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

std::shared_ptr<Subscriber> subscribe(std::string & error, const std::string & page) {
    auto s = std::make_shared<Subscriber>();
    s->page = page;
    try {
        passFaultPoint("event-wake");  // stands for the system refusing the descriptor
    } catch (const std::exception & e) {
        error = e.what();
        return nullptr;
    }
    if (s->waker().error()) {
        error = platform::socketErrorText(s->waker().error());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(subscriberLock);
    subscribers.insert(s);
    if (!page.empty()) {
        auto now = Clock::now();
        for (auto it = pages.begin(); it != pages.end();)
            it = it->second.open == 0 && now - it->second.left > pageMemory ? pages.erase(it) : std::next(it);
        ++pages[page].open;
    }
    return s;
}

void unsubscribe(const std::shared_ptr<Subscriber> & s) {
    std::lock_guard<std::mutex> lock(subscriberLock);
    if (subscribers.erase(s) == 0 || s->page.empty()) return;
    PagePresence & p = pages[s->page];
    if (--p.open <= 0) {
        p.open = 0;
        p.left = Clock::now();
    }
}

std::optional<Clock::duration> pageAbsence(const std::string & page, Clock::time_point since) {
    if (page.empty()) return std::nullopt;
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(subscriberLock);
    auto it = pages.find(page);
    if (it != pages.end() && it->second.open > 0) return Clock::duration::zero();
    // a page never seen (or long forgotten) is as absent as one that left when the work began
    Clock::time_point from = it == pages.end() ? since : std::max(since, it->second.left);
    return now > from ? now - from : Clock::duration::zero();
}

size_t subscriberCount() {
    std::lock_guard<std::mutex> lock(subscriberLock);
    return subscribers.size();
}

}  // namespace cuvara

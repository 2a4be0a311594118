// The armed fault points.
#include "faults.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace cuvara {

namespace {

// Keeps a table of points armed to fail and throws at the next pass of one. Finding and erasing
// the entry happen under one lock, so one arming gives one throw even when several threads pass
// together.
std::mutex faultLock;
std::map<std::string, std::string> armedFaults;  // point -> what its next pass throws; guarded by faultLock

}  // namespace

void armFault(const std::string & point, const std::string & what) {
    std::lock_guard<std::mutex> lock(faultLock);
    // Arming a point again before it is passed replaces the earlier fault.
    armedFaults[point] = what;
}

void passFaultPoint(const std::string & point) {
    std::string what;
    {
        std::lock_guard<std::mutex> lock(faultLock);
        if (armedFaults.empty()) return;
        auto it = armedFaults.find(point);
        if (it == armedFaults.end()) return;
        what = it->second;
        armedFaults.erase(it);
    }
    if (what == "bad_alloc") throw std::bad_alloc();
    if (what == "other") throw 42;
    throw std::runtime_error(what);
}

}  // namespace cuvara

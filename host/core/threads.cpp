// The catch at the top of the host's own threads.
#include "threads.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "faults.h"

namespace cuvara {

namespace {

void logFailure(const std::string & name, const std::string & message) {
    fprintf(stderr, "Cuvara: %s failed: %s\n", name.c_str(), message.c_str());
}

}  // namespace

std::string thrownMessage() {
    try {
        // Rethrows the exception being handled; called outside a catch, this would end the
        // process.
        throw;
    } catch (const std::exception & e) {
        return e.what();
    } catch (...) {
        return "unexpected failure";
    }
}

bool guarded(const std::string & name, const std::function<void()> & body, const ThreadFailure & onFailure) {
    std::string message;
    try {
        // Inside the try, so an armed fault is reported just like a throw from the body.
        passFaultPoint(name);
        body();
        return true;
    } catch (...) {
        // Read here because thrownMessage needs the exception still active.
        message = thrownMessage();
    }
    logFailure(name, message);
    if (onFailure) {
        try {
            onFailure(message);
        } catch (...) {
            logFailure(name + " report", thrownMessage());
        }
    }
    return false;
}

void spawnGuarded(std::string name, std::function<void()> body, ThreadFailure onFailure) {
    // The closure owns all three, since the caller may return before the thread runs. An exception
    // leaving a thread's function would terminate the host, hence guarded.
    std::thread([name = std::move(name), body = std::move(body), onFailure = std::move(onFailure)] {
        guarded(name, body, onFailure);
    }).detach();
}

}  // namespace cuvara

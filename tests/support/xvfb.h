// A private X server for one test: Xvfb on a display number it picks itself, so that tests running side by
// side (and other people's X servers) never meet on one display. Include before Xlib's headers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testkit.h"

namespace testkit {

class Xvfb {
public:
    Xvfb();  // a 1600x1000 screen, 24-bit colour, no TCP
    ~Xvfb() = default;
    Xvfb(const Xvfb &) = delete;
    Xvfb & operator=(const Xvfb &) = delete;
    // Waits until the server takes clients; false when it ended or the limit passed.
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The DISPLAY value (":N"), known once ready() has said true.
    const std::string & name() const { return name_; }
private:
    TempDir dir_;
    std::unique_ptr<Child> server_;
    std::string name_;
};

}  // namespace testkit

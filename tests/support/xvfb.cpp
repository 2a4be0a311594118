// The X server the window tests run under (Xvfb, found by the build).
#include "xvfb.h"

#include <filesystem>

namespace testkit {

Xvfb::Xvfb() {
    // -displayfd: the server takes the first free display and writes its number to standard output once it
    // accepts clients
    server_ = std::make_unique<Child>(
        std::vector<std::string>{CUVARA_XVFB, "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir_ / "display", dir_ / "err");
}

bool Xvfb::ready(std::chrono::milliseconds limit) {
    if (!name_.empty()) return true;
    std::string number;
    wait_for([&] {
        std::string out = read_file(dir_ / "display");
        if (out.find('\n') != std::string::npos) number = out.substr(0, out.find('\n'));
        return !number.empty() || !server_->running();
    }, limit);
    if (number.empty()) return false;
    if (!wait_for([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + number); }, limit)) return false;
    name_ = ":" + number;
    return true;
}

}  // namespace testkit

// Helpers shared by the cellar and blend suites: fixture files in a host's throw-away HOME, waiting for
// jobs, and the events of one job.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../host/host_fixture.h"

namespace cellartest {

using hosttest::Host;
using hosttest::hostPath;
using hosttest::json;
using hosttest::localPath;
using hosttest::windowsHost;
using namespace std::chrono_literals;

using testkit::wait_for;

inline bool exists(const std::string & path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sets a file's modification time to `secs` seconds since the epoch.
inline void setMtime(const std::string & path, long secs) {
    timespec t[2] = {{secs, 0}, {secs, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

inline std::string cellar(Host & h) { return h.home() + "/Cuvara/Cellar"; }

// The folder of the Windows programs on this machine: Cuvara.exe, its tools (engine/) and the stand-ins.
inline std::string windowsBin() {
    std::string exe = getenv("CUVARA_TEST_WINDOWS_HOST");
    return exe.substr(0, exe.rfind('/'));
}

inline void mkdirs(const std::string & path) { std::filesystem::create_directories(path); }

// The shape of the small test models: narrow, Q8_0, a few MB; `seed` draws the weights.
inline tiny::ModelSpec smallSpec(uint64_t seed = 1) {
    tiny::ModelSpec spec;
    spec.seed = seed;
    spec.n_embd = 64;
    spec.n_ff = 128;
    spec.n_head = 2;
    spec.n_head_kv = 1;
    spec.type = GGML_TYPE_Q8_0;
    return spec;
}

// A small real model, written once per test program and copied where a test needs it.
inline const std::string & smallModel() {
    static testkit::TempDir dir;
    static std::string path = testkit::make_model(dir.path(), "small.gguf", smallSpec());
    return path;
}

inline void copyFile(const std::string & from, const std::string & to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The job's record once it has left "running" (or the last record seen when the limit passes).
inline json waitJob(Host & h, const std::string & id, std::chrono::milliseconds limit = 120s) {
    json last;
    wait_for([&] {
        json r = h.call("cuvara.jobs");
        for (const json & j : r["value"])
            if (j["id"] == id) last = j;
        return last.is_object() && last["state"] != "running";
    }, limit);
    return last;
}

// The "cuvara-job" event details of one job, in arrival order.
inline std::vector<json> jobEvents(hosttest::Stream & s, const std::string & id) {
    std::vector<json> out;
    for (const json & e : s.events())
        if (e["name"] == "cuvara-job" && e["detail"]["id"] == id) out.push_back(e["detail"]);
    return out;
}

inline std::vector<std::string> cellarFiles(Host & h) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(cellar(h))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace cellartest

// Shared test helpers: throw-away folders, free loopback ports, child programs started without a shell,
// waiting for a condition or an HTTP server, reading server-sent events. Tests talk to the real programs
// through these.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tinymodel.h"

namespace testkit {

std::string build_dir();    // the CMake build folder: build/cuvara lives here
std::string engine_dir();   // build/engine: cuvara-fuse, llama-server, llama-bench, llama-quantize
std::string source_dir();

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;
    const std::string & path() const { return path_; }
    std::string operator/(const std::string & name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// A loopback port that was free a moment ago.
int free_port();

std::string read_file(const std::string & path);
void write_file(const std::string & path, const std::string & bytes);

// Asks `ok` at once and then every `step` until it answers true (true) or the limit passes (false).
bool wait_for(const std::function<bool()> & ok, std::chrono::milliseconds limit,
              std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A child program with its own process group; standard output and error go to files (or /dev/null).
// The destructor kills the whole group.
class Child {
public:
    Child(const std::vector<std::string> & argv, const std::map<std::string, std::string> & env = {},
          const std::string & out_path = "", const std::string & err_path = "");
    ~Child();
    Child(const Child &) = delete;
    Child & operator=(const Child &) = delete;
    int pid() const { return pid_; }
    bool running();
    // Waits for the exit; returns the exit status, 128+signal, or -1 on time-out.
    int wait(std::chrono::milliseconds limit);
    void kill(int sig = 9);
private:
    int pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// Result of running a program to its end.
struct RunResult {
    int status = -1;   // exit status, 128+signal, or -1 when it had to be killed at the time limit
    std::string out, err;
};
RunResult run(const std::vector<std::string> & argv, std::chrono::milliseconds limit = std::chrono::seconds(120),
              const std::map<std::string, std::string> & env = {});

// Polls GET path on 127.0.0.1:port until it answers 200 or the limit passes; gives up early when the
// program that should answer (if given) has ended.
bool wait_http_ok(int port, const std::string & path, std::chrono::milliseconds limit, Child * server = nullptr);

// POSTs body to 127.0.0.1:port and hands the response body to on_chunk as it arrives (return false to stop).
// Returns the HTTP status, or -1 when the request failed (error text in *error).
int post_stream(int port, const std::string & path, const std::map<std::string, std::string> & headers,
                const std::string & body, const std::function<bool(const char *, size_t)> & on_chunk,
                std::string * error = nullptr, int read_timeout_s = 120);

// Starts llama-server (from engine_dir()) on the model and reads one streamed chat completion to "[DONE]",
// failing the test when the model does not load or the stream does not end properly.
void expect_streamed_chat(const std::string & model);

// Writes a fixture model into dir/name and returns its path; fails the test on error.
std::string make_model(const std::string & dir, const std::string & name, const tiny::ModelSpec & spec = {});

// A program found on PATH or in the system folders (nginx lives in /usr/sbin); the name itself when absent.
std::string program(const std::string & name);

// The start of an nginx configuration for a test site in `dir` (its pid, logs and temporary folders there, a
// "dl" access log of status, URI, Range, If-Range and user agent), open inside its "http {" block.
std::string nginx_http_head(const std::string & dir);

// TLS for test servers, made by openssl in `dir`: a CA (stem.pem, stem.key) named `name`, and a server
// certificate (stem.pem, stem.key) for `names` (subjectAltName syntax: "IP:127.0.0.1,DNS:localhost") signed by
// the CA `ca`. "" on success, else openssl's complaint.
std::string make_ca(const std::string & dir, const std::string & stem, const std::string & name);
std::string make_server_certificate(const std::string & dir, const std::string & ca, const std::string & stem,
                                    const std::string & names);

// Splits a server-sent event stream into its "data:" payloads, fed in pieces of any size.
class SseLines {
public:
    // Feeds bytes; calls on_data for every complete "data: ..." line.
    void feed(const char * data, size_t n, const std::function<void(const std::string &)> & on_data);
private:
    std::string pending_;
};

}  // namespace testkit

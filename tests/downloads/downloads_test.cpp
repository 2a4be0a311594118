// Downloads and the catalog through HTTP against the real host, fetching from a real nginx over TLS.
// One nginx (with a CA and server certificate made here by openssl) and one host serve every case; the
// host trusts the CA through CUVARA_CA_BUNDLE and treats the nginx as the model hub (CUVARA_HUB_HOST).
// Slow cases use locations rate-limited only for requests without a Range header, so a download can be
// cancelled at its first progress event and its resume runs at full speed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "../host/host_fixture.h"
#include "site_bytes.h"

using namespace hosttest;
using namespace std::chrono_literals;
using testkit::read_file;
using testkit::wait_for;
using testkit::write_file;
namespace fs = std::filesystem;

namespace {

constexpr size_t bigSize = 16u << 20;  // large enough that a rate-limited body is cancelled halfway

// Deterministic bytes that start with the GGUF magic (what the downloader checks), then noise.
std::string ggufBytes(size_t size, uint64_t seed) {
    std::string s = siteBytes(size, seed);
    s.replace(0, 4, "GGUF");
    return s;
}

void put(const std::string & path, const std::string & bytes) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, bytes);
}

// One line of the nginx access log (format "dl" below).
struct Hit {
    int status = 0;
    std::string uri, range, ifRange, agent;
};

class Downloads : public ::testing::Test {
protected:
    static inline testkit::TempDir * site = nullptr;
    static inline testkit::Child * nginx = nullptr;
    static inline Host * host = nullptr;
    static inline int port = 0, plainPort = 0, otherPort = 0;  // otherPort: the TLS server under a second port
    static inline std::string tinyModel;  // a small body with the GGUF magic

    static std::string www(const std::string & rel) { return site->path() + "/www/" + rel; }

    static std::string makeCertificates() {
        std::string err = testkit::make_ca(site->path(), "ca", "Cuvara test CA");
        if (!err.empty()) return err;
        return testkit::make_server_certificate(site->path(), "ca", "server", "IP:127.0.0.1,DNS:localhost");
    }

    static void writeConfig() {
        const std::string d = site->path();
        fs::create_directories(d + "/tmp");
        std::string c = testkit::nginx_http_head(d);
        // Slow only for first requests: a resume (it carries Range) runs at full speed.
        c += "  map $http_range $first_rate { \"\" 2m; default 0; }\n";
        c += "  server {\n";
        c += "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
        c += "    listen 127.0.0.1:" + std::to_string(otherPort) + " ssl;\n";
        c += "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n";
        c += "    root " + d + "/www;\n";
        c += "    location /slow/ { limit_rate $first_rate; }\n";
        c += "    location /bartowski/ { limit_rate $first_rate; }\n";
        c += "    location /noranges/ { max_ranges 0; limit_rate $first_rate; }\n";
        // The sub filter rewrites bodies on the fly, so the length is unknown and the answer is chunked.
        c += "    location /nolength/ { sub_filter_types *; sub_filter 'never-in-these-files' 'x'; }\n";
        c += "    location /moved/ { return 302 https://localhost:" + std::to_string(port) + "/files/tiny.gguf; }\n";
        c += "    location /to-plain/ { return 302 http://127.0.0.1:" + std::to_string(plainPort) +
             "/files/plain-target.gguf; }\n";
        c += "  }\n";
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(plainPort) + ";\n    root " + d + "/www;\n";
        c += "    access_log " + d + "/plain.log dl;\n  }\n";
        c += "}\n";
        write_file(d + "/nginx.conf", c);
    }

    static void SetUpTestSuite() {
        site = new testkit::TempDir();
        std::string err = makeCertificates();
        ASSERT_EQ(err, "");

        // The downloader looks only at the first four bytes; an odd size leaves a partial last block.
        tinyModel = ggufBytes((3u << 20) + 517, 12);
        put(www("files/tiny.gguf"), tinyModel);
        put(www("nolength/unsized.gguf"), tinyModel);
        put(www("files/plain-target.gguf"), tinyModel);
        put(www("files/blocked.gguf"), tinyModel);
        put(www("files/page.gguf"), "<!doctype html><html><body>Sign in to continue</body></html>\n");
        put(www("names/model"), tinyModel);
        put(www("names/Model.GGUF"), tinyModel);
        put(www("names/Other.GGUF"), tinyModel);
        put(www("names/my model.gguf"), tinyModel);
        put(www("acct/repo/resolve/main/blobbed.gguf"), tinyModel);
        put(www("bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_0.gguf"),
            ggufBytes(bigSize, 1));

        port = testkit::free_port();
        plainPort = testkit::free_port();
        while (plainPort == port) plainPort = testkit::free_port();
        otherPort = testkit::free_port();
        while (otherPort == port || otherPort == plainPort) otherPort = testkit::free_port();
        writeConfig();
        nginx = new testkit::Child({testkit::program("nginx"), "-p", site->path(), "-c", site->path() + "/nginx.conf",
                                    "-g", "daemon off;"},
                                   {}, site->path() + "/nginx.out", site->path() + "/nginx.err");
        ASSERT_TRUE(testkit::wait_http_ok(plainPort, "/files/tiny.gguf", 20s, nginx))
            << read_file(site->path() + "/nginx.err") << read_file(site->path() + "/error.log");

        host = new Host({{"CUVARA_CA_BUNDLE", hostPath(site->path() + "/ca.pem")},
                         {"CUVARA_HUB_HOST", server() + ":" + std::to_string(port)}});
    }

    static void TearDownTestSuite() {
        delete host;
        delete nginx;
        delete site;
        host = nullptr;
        nginx = nullptr;
        site = nullptr;
    }

    // The name links give the TLS server: Wine's certificate name check ignores IP addresses.
    static std::string server() { return windowsHost() ? "localhost" : "127.0.0.1"; }
    static std::string link(const std::string & path) { return "https://" + server() + ":" + std::to_string(port) + path; }
    static std::string cellar(const std::string & name = "") { return host->home() + "/Cuvara/Cellar/" + name; }
    // A cellar file as the host names it.
    static std::string shown(const std::string & name) { return hostPath(cellar(name)); }
    // A job's error with the paths in it written the way hostPath writes them.
    static std::string message(const json & end) {
        std::string m = end.value("error", "");
        if (windowsHost()) std::replace(m.begin(), m.end(), '\\', '/');
        return m;
    }

    static std::string start(const std::string & url, const std::string & title = "") {
        json args = {{"url", url}};
        if (!title.empty()) args["title"] = title;
        json r = host->call("cuvara.download", args);
        EXPECT_EQ(r["ok"], true) << r;
        return r.value("value", "");
    }

    static json job(const std::string & id) {
        json r = host->call("cuvara.jobs");
        for (const auto & j : r["value"])
            if (j["id"] == id) return j;
        return nullptr;
    }

    // The job once `ok` holds for it (null record on time-out).
    static json waitJob(const std::string & id, const std::function<bool(const json &)> & ok,
                        std::chrono::milliseconds limit = 60s) {
        json last;
        if (wait_for([&] { last = job(id); return last.is_object() && ok(last); }, limit)) return last;
        ADD_FAILURE() << "job " << id << " never reached the expected point; last record " << last;
        return nullptr;
    }
    static json waitEnd(const std::string & id) {
        return waitJob(id, [](const json & j) { return j["state"] != "running"; });
    }
    static json waitProgress(const std::string & id) {
        return waitJob(id, [](const json & j) { return j["state"] != "running" || j["done"].get<double>() > 0; });
    }

    // Downloads the link to its end; the terminal record.
    static json fetch(const std::string & url) { return waitEnd(start(url)); }

    // Starts a download, cancels it at its first progress report and waits for the "cancelled" record.
    static void startAndCancel(const std::string & url) {
        std::string id = start(url);
        json p = waitProgress(id);
        ASSERT_EQ(p["state"], "running") << "finished before it could be cancelled: " << p;
        EXPECT_EQ(host->call("cuvara.cancel", {{"id", id}})["value"], true);
        json end = waitEnd(id);
        ASSERT_EQ(end["state"], "cancelled") << end;
    }

    // Requests nginx logged for a path (waits until at least `count` are there).
    static std::vector<Hit> hits(const std::string & uri, size_t count = 1) {
        std::vector<Hit> found;
        wait_for([&] {
            found.clear();
            std::istringstream log(read_file(site->path() + "/access.log"));
            std::string line;
            while (std::getline(log, line)) {
                std::vector<std::string> f;
                size_t from = 0;
                for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
                    f.push_back(line.substr(from, bar - from));
                f.push_back(line.substr(from));
                if (f.size() != 5 || f[1] != uri) continue;
                auto dash = [](const std::string & v) { return v == "-" ? std::string() : v; };
                found.push_back({std::stoi(f[0]), f[1], dash(f[2]), dash(f[3]), f[4]});
            }
            return found.size() >= count;
        }, 5s);
        return found;
    }
};

TEST_F(Downloads, RefusedLinksStartNoJob) {
    const std::vector<std::string> links = {
        "http://127.0.0.1/model.gguf", "https://127.0.0.1/my model.gguf", "", "https://", "   ",
        "ftp://127.0.0.1/model.gguf", "https://127.0.0.1/a.gguf\tb",
    };
    size_t before = host->call("cuvara.jobs")["value"].size();
    for (const auto & l : links) {
        json r = host->call("cuvara.download", {{"url", l}});
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "paste an https:// link to a .gguf file"}})) << l;
    }
    EXPECT_EQ(host->call("cuvara.jobs")["value"].size(), before);
}

TEST_F(Downloads, FreshDownloadKeepsEveryByteThenIsServedFromTheCellar) {
    Stream events(host->port(), host->token());
    ASSERT_TRUE(events.waitHello(5s));
    // White space around a pasted link is not part of it.
    std::string id = start("  " + link("/files/tiny.gguf") + "\n", "Tiny test model");
    json end = waitEnd(id);
    const double size = double(tinyModel.size());
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["kind"], "download");
    EXPECT_EQ(end["url"], link("/files/tiny.gguf"));
    EXPECT_EQ(end["title"], "Tiny test model");
    EXPECT_EQ(end["done"], size);
    EXPECT_EQ(end["total"], size);
    EXPECT_EQ(end["path"], shown("tiny.gguf"));
    EXPECT_EQ(read_file(cellar("tiny.gguf")), tinyModel);
    EXPECT_FALSE(fs::exists(cellar("tiny.gguf.part")));
    EXPECT_FALSE(fs::exists(cellar("tiny.gguf.part.origin")));

    // Every change reached the stream as the whole record; progress carries the attempt's rate.
    ASSERT_TRUE(wait_for([&] {
        for (const auto & e : events.events())
            if (e["name"] == "cuvara-job" && e["detail"]["id"] == id && e["detail"]["state"] == "done") return true;
        return false;
    }, 5s));
    int progress = 0;
    for (const auto & e : events.events()) {
        if (e["name"] != "cuvara-job" || e["detail"]["id"] != id) continue;
        const json & d = e["detail"];
        EXPECT_EQ(d["url"], link("/files/tiny.gguf"));
        if (d["state"] == "running") {
            ++progress;
            EXPECT_TRUE(d["rate"].is_number()) << d;
            EXPECT_GE(d["rate"].get<double>(), 0.0);
            EXPECT_EQ(d["total"], size);
        }
    }
    EXPECT_GE(progress, 1);

    auto h = hits("/files/tiny.gguf");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].status, 200);
    EXPECT_EQ(h[0].agent, windowsHost() ? "Cuvara/1.3 (Windows)" : "Cuvara/1.3 (Linux)");
    EXPECT_EQ(h[0].range, "");

    // A file already in the cellar ends "done" at once, without asking the server again; the title falls
    // back to the link's last element.
    json again = fetch(link("/files/tiny.gguf"));
    EXPECT_EQ(again["state"], "done");
    EXPECT_EQ(again["path"], shown("tiny.gguf"));
    EXPECT_EQ(again["title"], "tiny.gguf");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hits("/files/tiny.gguf").size(), 1u);
}

TEST_F(Downloads, FailuresEndTheJobWithTheirMessage) {
    struct Case {
        std::string url, error, leftover;  // leftover: a cellar file that must not exist afterwards
    };
    const std::vector<Case> cases = {
        {link("/files/missing.gguf"), "server said 404 Not Found", "missing.gguf.part"},
        {link("/files/page.gguf"), "that link is not a GGUF file", "page.gguf.part"},
        // A "/blob/" link of any server but the hub is taken as it is (for the Windows host, whose hub is
        // already localhost, the same server under its second port).
        {"https://localhost:" + std::to_string(windowsHost() ? otherPort : port) + "/acct/repo/blob/main/blobbed.gguf",
         "server said 404 Not Found", "blobbed.gguf.part"},
    };
    for (const auto & c : cases) {
        json end = fetch(c.url);
        EXPECT_EQ(end["state"], "error") << c.url;
        EXPECT_EQ(end["error"], c.error) << c.url;
        EXPECT_FALSE(fs::exists(cellar(c.leftover))) << c.url;
        EXPECT_FALSE(fs::exists(cellar(c.leftover + ".origin"))) << c.url;
    }

    // Redirects stay on https: the plain server is never asked.
    json end = fetch(link("/to-plain/plain.gguf"));
    EXPECT_EQ(end["state"], "error");
    EXPECT_NE(end["error"].get<std::string>(), "");
    EXPECT_EQ(hits("/to-plain/plain.gguf").size(), 1u);
    EXPECT_EQ(read_file(site->path() + "/plain.log").find("plain-target"), std::string::npos);
    EXPECT_FALSE(fs::exists(cellar("plain.gguf")));

    // A ".part" that cannot be opened for writing (here a folder in its place).
    fs::create_directories(cellar("blocked.gguf.part"));
    end = fetch(link("/files/blocked.gguf"));
    EXPECT_EQ(end["state"], "error");
    // Windows refuses to open a folder as a file without saying why.
    const std::string aFolder = windowsHost() ? "permission denied" : "is a directory";
    EXPECT_EQ(message(end), "open " + shown("blocked.gguf.part") + ": " + aFolder);

    // A ".part.origin" record that cannot be written (a folder in its place): without it the ".part" could
    // never be resumed safely, so the download stops and keeps nothing.
    put(www("files/unrecorded.gguf"), tinyModel);
    fs::create_directories(cellar("unrecorded.gguf.part.origin"));
    end = fetch(link("/files/unrecorded.gguf"));
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(message(end), "rename " + shown("unrecorded.gguf.part.origin.tmp") + ": " + aFolder);
    EXPECT_FALSE(fs::exists(cellar("unrecorded.gguf")));
    EXPECT_FALSE(fs::exists(cellar("unrecorded.gguf.part")));
    EXPECT_FALSE(fs::exists(cellar("unrecorded.gguf.part.origin.tmp")));

    // A refused connection is an error, not a hang, told in our words; the library's own stay in the detail.
    int closed = testkit::free_port();
    end = fetch("https://127.0.0.1:" + std::to_string(closed) + "/gone.gguf");
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "could not connect to the server") << end;
    EXPECT_NE(end.value("detail", ""), "") << end;
    EXPECT_EQ(end["detail"].get<std::string>().find("could not connect to the server"), std::string::npos) << end;
}

// Files of the host process that are open on `path`.
size_t openDescriptorsOn(int pid, const std::string & path) {
    size_t n = 0;
    std::error_code ec;
    for (const auto & e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec).string() == path) ++n;
    }
    return n;
}

// A failure thrown inside libcurl's write callback (test.armFault arms one at the next block of received
// bytes) ends the job with its message; the ".part" file is closed and kept, and the next try finishes it.
TEST_F(Downloads, AFailureInsideTheCopyEndsTheJobCleanly) {
    put(www("files/thrown.gguf"), tinyModel);
    ASSERT_EQ(host->call("test.armFault", {{"point", "download-body"}, {"what", "disk on fire"}})["ok"], true);
    json end = fetch(link("/files/thrown.gguf"));
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "disk on fire");
    // (The Windows host's files are not a Linux process's descriptors; that it closed the ".part" shows when
    // the next try renames it.)
    if (!windowsHost()) {
        EXPECT_EQ(openDescriptorsOn(host->process().pid(), cellar("thrown.gguf.part")), 0u);
    }
    EXPECT_TRUE(fs::exists(cellar("thrown.gguf.part.origin")));

    end = fetch(link("/files/thrown.gguf"));
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_EQ(read_file(cellar("thrown.gguf")), tinyModel);
    EXPECT_FALSE(fs::exists(cellar("thrown.gguf.part")));
}

TEST_F(Downloads, ServerSignedByAnUnknownAuthorityIsRefused) {
    // The same server, but this host has not been told about the test CA.
    Host plain({{"CUVARA_HUB_HOST", server() + ":" + std::to_string(port)}});
    json r = plain.call("cuvara.download", {{"url", link("/files/tiny.gguf")}});
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    json end;
    ASSERT_TRUE(wait_for([&] {
        json jobs = plain.call("cuvara.jobs")["value"];
        for (const auto & j : jobs)
            if (j["id"] == id && j["state"] != "running") end = j;
        return end.is_object();
    }, 30s));
    EXPECT_EQ(end["state"], "error");
    if (windowsHost()) {  // Wine's WinHTTP reports any refused handshake as a failed secure channel, never why
        EXPECT_EQ(end["error"], "the secure connection to the server failed") << end;
    } else {
        EXPECT_EQ(end["error"], "the server's certificate is signed by an unknown authority") << end;
        EXPECT_NE(end.value("detail", ""), "") << end;
    }
    EXPECT_FALSE(fs::exists(plain.home() + "/Cuvara/Cellar/tiny.gguf"));
}

TEST_F(Downloads, FileNamesComeFromTheLink) {
    struct Case {
        std::string path, jobUrl, file;
    };
    const std::string hub = link("/acct/repo/resolve/main/blobbed.gguf");
    const std::vector<Case> cases = {
        {"/names/model?download=true", link("/names/model?download=true"), "model.gguf"},
        // (Windows names ignore letter case: there "Model.GGUF" would be the "model.gguf" just fetched.)
        {windowsHost() ? "/names/Other.GGUF" : "/names/Model.GGUF",
         link(windowsHost() ? "/names/Other.GGUF" : "/names/Model.GGUF"), windowsHost() ? "Other.GGUF" : "Model.GGUF"},
        {"/names/my%20model.gguf", link("/names/my%20model.gguf"), "my_20model.gguf"},
        // Redirects on https are followed; the name still comes from the link that was asked for.
        {"/moved/relocated.gguf", link("/moved/relocated.gguf"), "relocated.gguf"},
        // A hub file page ("/blob/") is fetched from the file's own link ("/resolve/").
        {"/acct/repo/blob/main/blobbed.gguf", hub, "blobbed.gguf"},
    };
    for (const auto & c : cases) {
        json end = fetch(link(c.path));
        EXPECT_EQ(end["state"], "done") << c.path << " " << end;
        EXPECT_EQ(end["url"], c.jobUrl);
        EXPECT_EQ(end["path"], shown(c.file)) << c.path;
        EXPECT_EQ(read_file(cellar(c.file)), tinyModel) << c.path;
    }
}

TEST_F(Downloads, CatalogRowsAndTheirLiveFields) {
    struct Row {
        std::string id, title, note;
        int mb;
        std::vector<std::string> tags;
        std::string file;
    };
    const std::vector<Row> rows = {
        {"corvello", "Cuvara Corvello 1.2B · Q8_0",
         "Our own blend: Llama 3.2 1B fine-tunes fused into one bottle — reasoning, maths and chat", 1260,
         {"🍷 house blend", "1.2B", "smart"}, "Cuvara-Corvello-1.2B-Q8_0.gguf"},
        {"l32-1b-q4", "Llama 3.2 1B Instruct · Q4_0", "Tiny and very fast — great first bottle", 771,
         {"⚡ max tps", "1B", "chat"}, "Llama-3.2-1B-Instruct-Q4_0.gguf"},
        {"l32-1b-q8", "Llama 3.2 1B Instruct · Q8_0", "Near-lossless, best blending base", 1321, {"1B", "blend base"},
         "Llama-3.2-1B-Instruct-Q8_0.gguf"},
        {"l32-1b-base", "Llama 3.2 1B Base · Q8_0", "Pretrained base, pair with Instruct for fusion", 1321,
         {"1B", "blend"}, "Llama-3.2-1B.Q8_0.gguf"},
        {"qwen25-15", "Qwen2.5 1.5B Instruct · Q4_0", "Strong multilingual small model", 937, {"1.5B", "chat"},
         "Qwen2.5-1.5B-Instruct-Q4_0.gguf"},
        {"qwen3-17", "Qwen3 1.7B · Q4_0", "Thinking-capable Qwen3", 1060, {"1.7B", "reasoning"},
         "Qwen3-1.7B-Q4_0.gguf"},
        {"smol2-17", "SmolLM2 1.7B Instruct · Q4_0", "Tiny, quick and friendly", 991, {"1.7B", "chat"},
         "SmolLM2-1.7B-Instruct-Q4_0.gguf"},
        {"hermes3-3b", "Hermes 3 Llama 3.2 3B · Q4_0", "Bigger, smarter, still laptop-friendly", 1920, {"3B", "chat"},
         "Hermes-3-Llama-3.2-3B-Q4_0.gguf"},
        {"qwen3-4b", "Qwen3 4B · Q4_K_M", "Best all-rounder for 8 GB laptops, thinks before it answers", 2500,
         {"4B", "reasoning"}, "Qwen3-4B-Q4_K_M.gguf"},
        {"gemma3-4b", "Gemma 3 4B Instruct · Q4_K_M", "Google's friendly 4B, great at writing", 2490, {"4B", "chat"},
         "gemma-3-4b-it-Q4_K_M.gguf"},
        {"qwen25c-7b", "Qwen2.5 Coder 7B Instruct · Q4_K_M", "Coding helper, needs 16 GB RAM", 4680, {"7B", "code"},
         "Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf"},
        {"l31-8b", "Llama 3.1 8B Instruct · Q4_K_M", "Big classic, needs 16 GB RAM", 4920, {"8B", "chat"},
         "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf"},
    };
    auto catalog = [] {
        json r = host->call("cuvara.catalog");
        EXPECT_EQ(r["ok"], true);
        return r["value"];
    };
    auto entry = [&](const std::string & id) {
        for (const auto & e : catalog())
            if (e["id"] == id) return e;
        return json();
    };

    // A name differing only in letter case is not the catalog's file.
    put(cellar("llama-3.2-1b-instruct-q8_0.gguf"), tinyModel);

    json before = catalog();
    ASSERT_EQ(before.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const json & e = before[i];
        const Row & r = rows[i];
        EXPECT_EQ(e["id"], r.id);
        EXPECT_EQ(e["title"], r.title) << r.id;
        EXPECT_EQ(e["note"], r.note) << r.id;
        EXPECT_EQ(e["mb"], r.mb) << r.id;
        EXPECT_EQ(e["tags"], json(r.tags)) << r.id;
        EXPECT_EQ(e["file"], r.file) << r.id;
        std::string url = e["url"];
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_EQ(url.substr(url.rfind('/') + 1), r.file);
        // Every row but the house blend comes from the hub (here the test server) by its "/resolve/main/" link.
        if (i > 0) {
            EXPECT_EQ(url.rfind(link("/"), 0), 0u) << url;
            EXPECT_NE(url.find("/resolve/main/" + r.file), std::string::npos) << url;
        }
        EXPECT_EQ(e["have"], false) << r.id;
        EXPECT_EQ(e["job"], nullptr) << r.id;
    }

    // The same link asked for several times at once is one job.
    const std::string url = before[1]["url"];
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, [&] { return start(url); }));
    std::string id = calls[0].get();
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), id);
    json p = waitProgress(id);
    ASSERT_EQ(p["state"], "running") << p;
    EXPECT_EQ(p["total"], double(bigSize));
    EXPECT_EQ(entry("l32-1b-q4")["job"], id);
    EXPECT_EQ(entry("l32-1b-q4")["have"], false);
    EXPECT_EQ(entry("l32-1b-q8")["job"], nullptr);

    // Cancelled: only the ".part" file remains.
    host->call("cuvara.cancel", {{"id", id}});
    json cancelled = waitEnd(id);
    ASSERT_EQ(cancelled["state"], "cancelled");
    const std::string file = rows[1].file;
    struct stat st {};
    ASSERT_EQ(stat(cellar(file + ".part").c_str(), &st), 0);
    const off_t kept = st.st_size;
    EXPECT_GT(kept, 0);
    EXPECT_LT(size_t(kept), bigSize);
    EXPECT_EQ(entry("l32-1b-q4")["job"], nullptr);
    EXPECT_EQ(entry("l32-1b-q4")["have"], false);

    // Again: a range request continues the ".part" file and the bottle is whole.
    json end = fetch(url);
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["done"], double(bigSize));
    EXPECT_EQ(end["total"], double(bigSize));
    EXPECT_TRUE(read_file(cellar(file)) == ggufBytes(bigSize, 1));
    const std::string uri = url.substr(link("").size());
    auto h = hits(uri, 2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].status, 206);
    EXPECT_EQ(h[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_NE(h[1].ifRange, "");
    EXPECT_EQ(entry("l32-1b-q4")["have"], true);
    EXPECT_EQ(entry("l32-1b-q4")["job"], nullptr);
    EXPECT_EQ(entry("l32-1b-q8")["have"], false);
}

TEST_F(Downloads, AServerThatIgnoresRangesStartsOver) {
    const std::string bytes = ggufBytes(bigSize, 2);
    put(www("noranges/whole.gguf"), bytes);
    startAndCancel(link("/noranges/whole.gguf"));
    json end = fetch(link("/noranges/whole.gguf"));
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["done"], double(bigSize));
    EXPECT_EQ(end["total"], double(bigSize));
    EXPECT_TRUE(read_file(cellar("whole.gguf")) == bytes);
    auto h = hits("/noranges/whole.gguf", 2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NE(h[1].range, "");  // asked for the rest ...
    EXPECT_EQ(h[1].status, 200);  // ... and got the whole file, which replaced the old bytes
}

TEST_F(Downloads, OldBytesAreNeverSplicedOntoADifferentFile) {
    // The same link, but the file changed on the server between the attempts: If-Range fails, the server
    // sends the whole new file.
    const std::string before = ggufBytes(bigSize, 3), after = ggufBytes(bigSize, 4);
    put(www("slow/changing.gguf"), before);
    startAndCancel(link("/slow/changing.gguf"));
    put(www("slow/changing.gguf"), after);
    struct timeval past[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(www("slow/changing.gguf").c_str(), past), 0);
    json end = fetch(link("/slow/changing.gguf"));
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["done"], double(bigSize));
    EXPECT_TRUE(read_file(cellar("changing.gguf")) == after);
    auto h = hits("/slow/changing.gguf", 2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NE(h[1].range, "");
    EXPECT_NE(h[1].ifRange, "");
    EXPECT_EQ(h[1].status, 200);

    // A different link that saves under the same name: its file is fetched whole, not resumed.
    const std::string first = ggufBytes(bigSize, 5), other = ggufBytes(2u << 20, 6);
    put(www("slow/a/same.gguf"), first);
    put(www("files/b/same.gguf"), other);
    startAndCancel(link("/slow/a/same.gguf"));
    end = fetch(link("/files/b/same.gguf"));
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["done"], double(other.size()));
    EXPECT_EQ(end["total"], double(other.size()));
    EXPECT_TRUE(read_file(cellar("same.gguf")) == other);
    auto hb = hits("/files/b/same.gguf");
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].range, "");
    EXPECT_EQ(hb[0].status, 200);
}

TEST_F(Downloads, WithoutALengthTheTotalIsKnownOnlyAtTheEnd) {
    Stream events(host->port(), host->token());
    ASSERT_TRUE(events.waitHello(5s));
    std::string id = start(link("/nolength/unsized.gguf"));
    json end = waitEnd(id);
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["done"], double(tinyModel.size()));
    EXPECT_EQ(end["total"], double(tinyModel.size()));
    EXPECT_EQ(read_file(cellar("unsized.gguf")), tinyModel);
    ASSERT_TRUE(wait_for([&] {
        for (const auto & e : events.events())
            if (e["detail"]["id"] == id && e["detail"]["state"] == "done") return true;
        return false;
    }, 5s));
    int progress = 0;
    for (const auto & e : events.events())
        if (e["detail"]["id"] == id && e["detail"]["state"] == "running") {
            ++progress;
            EXPECT_EQ(e["detail"]["total"], 0) << e;
        }
    EXPECT_GE(progress, 1);
}

TEST_F(Downloads, TwoLinksForOneNameNeverShareAPartFile) {
    const std::string one = ggufBytes(6u << 20, 7), two = ggufBytes(6u << 20, 8);
    put(www("files/one/twin.gguf"), one);
    put(www("files/two/twin.gguf"), two);
    auto a = std::async(std::launch::async, [&] { return fetch(link("/files/one/twin.gguf")); });
    auto b = std::async(std::launch::async, [&] { return fetch(link("/files/two/twin.gguf")); });
    json ea = a.get(), eb = b.get();
    EXPECT_EQ(ea["state"], "done") << ea;
    EXPECT_EQ(eb["state"], "done") << eb;
    std::string got = read_file(cellar("twin.gguf"));
    EXPECT_TRUE(got == one || got == two) << "the bottle mixes both files (" << got.size() << " bytes)";
    EXPECT_FALSE(fs::exists(cellar("twin.gguf.part")));
}

TEST_F(Downloads, ASecondDownloadOfOneNameWaitsItsTurn) {
    const std::string first = ggufBytes(bigSize, 9), second = ggufBytes(1u << 20, 10);
    put(www("slow/turn/queued.gguf"), first);
    put(www("files/turn/queued.gguf"), second);
    std::string a = start(link("/slow/turn/queued.gguf"));
    ASSERT_EQ(waitProgress(a)["state"], "running");
    std::string b = start(link("/files/turn/queued.gguf"));
    ASSERT_NE(a, b);
    json waiting = job(b);
    EXPECT_EQ(waiting["state"], "running");
    EXPECT_EQ(waiting["done"], 0);
    // Waiting is cancellable, and the waiting download never reached the server.
    host->call("cuvara.cancel", {{"id", b}});
    EXPECT_EQ(waitEnd(b)["state"], "cancelled");
    EXPECT_TRUE(hits("/files/turn/queued.gguf", 0).empty());
    host->call("cuvara.cancel", {{"id", a}});
    EXPECT_EQ(waitEnd(a)["state"], "cancelled");
    json end = fetch(link("/files/turn/queued.gguf"));
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_TRUE(read_file(cellar("queued.gguf")) == second);
}

TEST_F(Downloads, APartFileThatIsAlreadyWholeIsFinished) {
    // A download stopped after its last byte arrived: the server answers the range past the end with
    // 416, which completes the bottle instead of failing it for ever.
    const std::string bytes = ggufBytes(bigSize, 11);
    put(www("slow/whole-part.gguf"), bytes);
    startAndCancel(link("/slow/whole-part.gguf"));
    write_file(cellar("whole-part.gguf.part"), bytes);
    json end = fetch(link("/slow/whole-part.gguf"));
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["done"], double(bigSize));
    EXPECT_EQ(end["total"], double(bigSize));
    EXPECT_TRUE(read_file(cellar("whole-part.gguf")) == bytes);
    auto h = hits("/slow/whole-part.gguf", 2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].status, 416);
}

// An import still copying into the cellar holds its name: a download of that name waits for it instead of
// writing the import's ".part" file, and then finds the bottle there.
TEST_F(Downloads, ANameAnImportIsWritingIsNotDownloadedOver) {
    if (windowsHost()) GTEST_SKIP() << "Windows has no FIFO to hold an import open";
    signal(SIGPIPE, SIG_IGN);
    put(www("files/held.gguf"), tinyModel);
    fs::create_directories(host->home() + "/Downloads");
    const std::string source = host->home() + "/Downloads/held.gguf";
    ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);  // the import copies from it until the test closes it
    json imported = host->call("cuvara.import", {{"path", hostPath(source)}});
    ASSERT_EQ(imported["ok"], true) << imported;
    int fd = open(source.c_str(), O_WRONLY);  // waits for the import to open its end
    ASSERT_GE(fd, 0);
    const std::string bytes = "GGUF from the import";
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_TRUE(wait_for([&] { return fs::exists(cellar("held.gguf.part")); }, 20s));

    std::string d = start(link("/files/held.gguf"));
    std::this_thread::sleep_for(300ms);  // room for a download that does not wait to go wrong
    EXPECT_EQ(job(d)["state"], "running") << job(d);
    close(fd);

    json ei = waitEnd(imported["value"]), ed = waitEnd(d);
    EXPECT_EQ(ei["state"], "done") << ei;
    EXPECT_EQ(ei["path"], shown("held.gguf"));
    EXPECT_EQ(ed["state"], "done") << ed;
    EXPECT_EQ(ed["path"], shown("held.gguf"));
    std::string kept = read_file(cellar("held.gguf"));
    EXPECT_TRUE(kept == bytes) << "the bottle is not the import's (" << kept.size() << " bytes)";
    EXPECT_FALSE(fs::exists(cellar("held.gguf.part")));
    EXPECT_TRUE(hits("/files/held.gguf", 0).empty());
}

}  // namespace

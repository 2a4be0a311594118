// The download transfer through its seam, against a real nginx over TLS: libcurl's on Linux, WinHTTP's on
// Windows (run under Wine), one suite for both. The site (nginx, a stand-in for broken answers, a CA and
// certificates made by openssl) is started by CTest with tests/downloads/transfer_site.cpp; its folder comes
// in CUVARA_TRANSFER_SITE. Every request carries a user agent of this run, so the access log's lines of
// another run (the other system's suite shares the site) are told apart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cellar/transfer.h"
#include "site_bytes.h"

using namespace cuvara;

namespace {

// Must match tests/downloads/transfer_site.cpp.
constexpr size_t wholeSize = (3u << 20) + 517;
constexpr int64_t cutLength = 1 << 20;

std::string readFile(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a transfer handed over; `cancelWhen` decides the answer to every poll.
struct Collect : TransferSink {
    int heads = 0;
    TransferHead head;
    std::string bytes;
    std::function<bool(const Collect &)> cancelWhen;

    bool begin(const TransferHead & h) override {
        ++heads;
        head = h;
        return true;
    }
    bool body(const char * data, size_t n) override {
        EXPECT_EQ(heads, 1) << "a body block before the head";
        bytes.append(data, n);
        return true;
    }
    bool cancelled() override { return cancelWhen && cancelWhen(*this); }
};

// One line of the access log (format "dl" in the site's config).
struct Hit {
    int status = 0;
    std::string uri, range, ifRange;
};

class Transfer : public ::testing::Test {
protected:
    static inline std::string dir, agent;
    static inline int port = 0, stranger = 0, misnamed = 0;
    static inline std::string whole;

    static void SetUpTestSuite() {
        const char * d = getenv("CUVARA_TRANSFER_SITE");
        ASSERT_TRUE(d && *d) << "CUVARA_TRANSFER_SITE names no site folder (CTest starts the site)";
        dir = d;
        std::istringstream ports(readFile(dir + "/ports"));
        ASSERT_TRUE(ports >> port >> stranger >> misnamed) << "no ports in " << dir;
        whole = siteBytes(wholeSize, 7);
        agent = "Cuvara transfer test " + std::to_string(std::random_device{}());
        initTransfers();
    }

    static std::string link(const std::string & path, int p = port) {
        return "https://localhost:" + std::to_string(p) + path;
    }

    static TransferRequest request(const std::string & url) {
        TransferRequest r;
        r.url = url;
        r.userAgent = agent;
        r.caBundle = dir + "/ca.pem";
        return r;
    }

    // The requests of this run that nginx logged for a path (waits until at least one is there).
    static std::vector<Hit> hits(const std::string & uri) {
        std::vector<Hit> found;
        for (int tries = 0; tries < 100 && found.empty(); ++tries) {
            if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::istringstream log(readFile(dir + "/access.log"));
            for (std::string line; std::getline(log, line);) {
                std::vector<std::string> f;
                size_t from = 0;
                for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
                    f.push_back(line.substr(from, bar - from));
                f.push_back(line.substr(from));
                if (f.size() != 5 || f[1] != uri || f[4] != agent) continue;
                // nginx writes a quote as \x22
                auto dash = [](std::string v) {
                    for (size_t q; (q = v.find("\\x22")) != std::string::npos;)
                        v = v.substr(0, q) + '"' + v.substr(q + 4);
                    return v == "-" ? std::string() : v;
                };
                found.push_back({std::stoi(f[0]), f[1], dash(f[2]), dash(f[3])});
            }
        }
        return found;
    }
};

TEST_F(Transfer, WholeBodyWithItsHead) {
    Collect sink;
    TransferEnd end = runTransfer(request(link("/files/whole.bin")), sink);
    ASSERT_EQ(end.kind, TransferEnd::complete) << end.message;
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.head.code, 200);
    EXPECT_EQ(sink.head.reason, "OK");
    EXPECT_EQ(sink.head.length, int64_t(wholeSize));
    EXPECT_FALSE(sink.head.etag.empty());
    EXPECT_FALSE(sink.head.lastModified.empty());
    EXPECT_EQ(sink.head.contentRange, "");
    EXPECT_TRUE(sink.bytes == whole) << "got " << sink.bytes.size() << " bytes";
    auto seen = hits("/files/whole.bin");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].range, "");
    EXPECT_EQ(seen[0].ifRange, "");
}

// A resume asks for the rest under the validator of what it has; a file that changed since comes whole.
TEST_F(Transfer, ResumeUnderIfRange) {
    Collect first;
    ASSERT_EQ(runTransfer(request(link("/files/whole.bin")), first).kind, TransferEnd::complete);
    const int64_t offset = 1234567;
    struct Case {
        std::string name, ifRange;
        long code;
    } cases[] = {
        {"same etag", first.head.etag, 206},
        {"same date", first.head.lastModified, 206},
        {"changed file", "\"not-the-file-any-more\"", 200},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // a path of its own per case, so the log tells the requests apart
        const std::string path = "/files/whole.bin?case=" + std::to_string(&c - cases);
        TransferRequest r = request(link(path));
        r.offset = offset;
        r.ifRange = c.ifRange;
        Collect sink;
        TransferEnd end = runTransfer(r, sink);
        ASSERT_EQ(end.kind, TransferEnd::complete) << end.message;
        EXPECT_EQ(sink.head.code, c.code);
        if (c.code == 206) {
            EXPECT_EQ(sink.head.contentRange,
                      "bytes " + std::to_string(offset) + "-" + std::to_string(wholeSize - 1) + "/" +
                          std::to_string(wholeSize));
            EXPECT_EQ(sink.head.length, int64_t(wholeSize) - offset);
            EXPECT_TRUE(sink.bytes == whole.substr(size_t(offset))) << "got " << sink.bytes.size() << " bytes";
        } else {
            EXPECT_EQ(sink.head.contentRange, "");
            EXPECT_TRUE(sink.bytes == whole) << "got " << sink.bytes.size() << " bytes";
        }
        auto seen = hits(path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].range, "bytes=" + std::to_string(offset) + "-");
        EXPECT_EQ(seen[0].ifRange, c.ifRange);
    }
}

TEST_F(Transfer, RedirectIsFollowedToTheFinalHead) {
    Collect sink;
    TransferEnd end = runTransfer(request(link("/moved/whole.bin")), sink);
    ASSERT_EQ(end.kind, TransferEnd::complete) << end.message;
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.head.code, 200);
    EXPECT_EQ(sink.head.length, int64_t(wholeSize));
    EXPECT_TRUE(sink.bytes == whole) << "got " << sink.bytes.size() << " bytes";
    EXPECT_EQ(hits("/moved/whole.bin").size(), 1u);
}

// A body that ends before its length, or goes quiet, is a dropped transfer another try may get past.
TEST_F(Transfer, BrokenBodiesAreDropped) {
    struct Case {
        std::string path;
        long stallSecs;
    } cases[] = {
        {"/cut/model.bin", 60},
        {"/stall/model.bin", 2},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.path);
        TransferRequest r = request(link(c.path));
        r.stallSecs = c.stallSecs;
        Collect sink;
        TransferEnd end = runTransfer(r, sink);
        EXPECT_EQ(end.kind, TransferEnd::dropped) << end.message;
        EXPECT_FALSE(end.message.empty());
        EXPECT_EQ(sink.head.code, 200);
        EXPECT_EQ(sink.head.length, cutLength);
        EXPECT_LT(int64_t(sink.bytes.size()), cutLength);
    }
}

// A cancel ends a transfer that waits for bytes which never come (only the cancel can end it here).
TEST_F(Transfer, CancelEndsAStalledTransfer) {
    TransferRequest r = request(link("/stall/cancelled.bin"));
    r.stallSecs = 3600;
    Collect sink;
    sink.cancelWhen = [](const Collect & s) { return !s.bytes.empty(); };
    TransferEnd end = runTransfer(r, sink);
    EXPECT_EQ(end.kind, TransferEnd::stopped) << end.message;
    EXPECT_FALSE(sink.bytes.empty());
}

// Servers the transfer must not trust: nothing of theirs reaches the sink.
TEST_F(Transfer, UntrustedServersAreRefused) {
    struct Case {
        std::string name;
        int port;
        bool bundle;
    } cases[] = {
        {"certificate by another CA", stranger, true},
        {"certificate for another name", misnamed, true},
        {"private CA without the bundle", port, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TransferRequest r = request(link("/files/whole.bin", c.port));
        if (!c.bundle) r.caBundle.clear();
        Collect sink;
        TransferEnd end = runTransfer(r, sink);
        EXPECT_EQ(end.kind, TransferEnd::failed) << end.message;
        EXPECT_FALSE(end.message.empty());
        EXPECT_EQ(sink.heads, 0);
        EXPECT_TRUE(sink.bytes.empty());
    }
}

}  // namespace

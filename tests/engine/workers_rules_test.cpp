// Workers, linked straight from the host library: addresses and the "workers" option, the server's
// arguments for a spread load, the stall option, the model buffers a log names, and the worker probe
// against small peers on loopback that answer the hello the way a worker of another version, a silent
// machine or a foreign program would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "engine/launcher.h"
#include "engine/workers.h"
#include "rpc_peer.h"

using namespace cuvara;
using namespace std::chrono_literals;
using rpcpeer::Peer;
using rpcpeer::sendAll;
using rpcpeer::worker;

namespace {

using Strings = std::vector<std::string>;

// Spaces around the address are trimmed, and the port must be a whole number from 1 to 65535 with
// nothing after it: "5x" is refused rather than read as 5. Accepted addresses are compared through
// text(), which gives back the trimmed form.
TEST(WorkerAddresses, HostAndPort) {
    struct Case { std::string text; std::string parsed; };  // "" when refused
    const std::vector<Case> cases = {
        {"10.0.0.5:50052", "10.0.0.5:50052"},
        {"  studio.local:1 ", "studio.local:1"},
        {"my-box_2:65535", "my-box_2:65535"},
        {"10.0.0.5", ""},
        {":50052", ""},
        {"10.0.0.5:", ""},
        {"10.0.0.5:0", ""},
        {"10.0.0.5:65536", ""},
        {"10.0.0.5:5x", ""},
        {"10.0.0.5:-1", ""},
        {"a,b:50052", ""},       // a comma would add a second server to the engine's list
        {"[::1]:50052", ""},     // the engine's RPC client speaks IPv4 only
        {"a b:1", ""},
        {"host:50052:1", ""},
    };
    for (const Case & c : cases) {
        auto a = parseWorkerAddress(c.text);
        EXPECT_EQ(a ? a->text() : "", c.parsed) << c.text;
    }
}

TEST(WorkerAddresses, WorkersOption) {
    struct Case { Json args; Strings workers; std::string error; };
    // One more than the 16 workers allowed, all valid and distinct, so that only the limit can
    // refuse them.
    Json seventeen = Json::array();
    for (int i = 1; i <= 17; ++i) seventeen.push_back("10.0.0." + std::to_string(i) + ":50052");
    // A repeated address is dropped and the first one keeps its place, so the order given is the
    // order used. One bad entry refuses the whole list: the good address before "nope" does not
    // survive. An entry that is not a string is refused too, and quoted in the error as its JSON
    // text.
    const std::vector<Case> cases = {
        {Json::object(), {}, ""},
        {{{"workers", "10.0.0.5:50052"}}, {}, ""},  // not a list: no workers
        {{{"workers", {"10.0.0.5:50052", " 10.0.0.6:7 ", "10.0.0.5:50052"}}}, {"10.0.0.5:50052", "10.0.0.6:7"}, ""},
        {{{"workers", {"10.0.0.5:50052", "nope"}}}, {}, "worker address \"nope\" is not host:port"},
        {{{"workers", {5}}}, {}, "worker address \"5\" is not host:port"},
        {{{"workers", seventeen}}, {}, "at most 16 workers can share a model"},
    };
    for (const Case & c : cases) {
        WorkerList l = readWorkers(c.args);
        Strings got;
        for (const WorkerAddress & a : l.workers) got.push_back(a.text());
        EXPECT_EQ(got, c.workers) << c.args.dump();
        EXPECT_EQ(l.error, c.error) << c.args.dump();
    }
}

TEST(WorkerAddresses, SpreadServerArguments) {
    struct Case { std::string gpu; Strings workers; int devices; Strings after; };
    const Strings two = {"10.0.0.5:50052", "10.0.0.6:50052"};
    // With "auto" no layer count is passed, and with "max" no device list, so neither names the
    // devices to use. Only "off" with workers has to, and its list follows the device count, not
    // the worker count: 3 devices on two workers give RPC0 to RPC2. Without workers, "off" falls
    // back to no layers and no device.
    const std::vector<Case> cases = {
        {"auto", two, 2, {"--rpc", "10.0.0.5:50052,10.0.0.6:50052", "-lv", "4"}},
        {"max", two, 2, {"--rpc", "10.0.0.5:50052,10.0.0.6:50052", "-ngl", "999", "-lv", "4"}},
        // no local GPU: every layer goes to the workers' devices, named in the order they register
        {"off", two, 3, {"--rpc", "10.0.0.5:50052,10.0.0.6:50052", "-ngl", "999", "--device", "RPC0,RPC1,RPC2", "-lv", "4"}},
        {"off", {}, 0, {"-ngl", "0", "--device", "none", "-lv", "4"}},
    };
    for (const Case & c : cases) {
        EngineOptions o = readEngineOptions(Json{{"gpu", c.gpu}, {"turbo", false}}, 4);
        for (const std::string & w : c.workers) o.workers.push_back(*parseWorkerAddress(w));
        Strings args = serverArguments("/m.gguf", 5000, o, 8, c.devices);
        // Only the arguments after "-ctv" and its value are compared, which leaves the earlier
        // ones out of this test. The assertion must come before kv + 2, since stepping past end()
        // is undefined.
        auto kv = std::find(args.begin(), args.end(), "-ctv");
        ASSERT_NE(kv, args.end());
        EXPECT_EQ(Strings(kv + 2, args.end()), c.after) << c.gpu;
    }
}

TEST(WorkerAddresses, StallOption) {
    struct Case { Json given; int stall; };
    // Numbers, and strings that hold one, are cut to whole values and kept within 1 to 3600: 2.9
    // becomes 2, 0 and -3 become 1, and 100000 becomes 3600. What is no number, such as "soon" or
    // true, gives the default of 60, not the nearest limit.
    const std::vector<Case> cases = {
        {nullptr, 60}, {5, 5}, {"90", 90}, {0, 1}, {-3, 1}, {2.9, 2}, {100000, 3600}, {"soon", 60}, {true, 60},
    };
    for (const Case & c : cases) {
        Json args = Json::object();
        // A null case stands for the option being absent, so the key is not set at all.
        if (!c.given.is_null()) args["stall"] = c.given;
        EXPECT_EQ(readEngineOptions(args, 4).stall, c.stall) << c.given.dump();
    }
}

TEST(WorkerAddresses, ModelBuffersFromTheLog) {
    const std::string log =
        "load_tensors: loading model tensors, this can take a while... (mmap = true)\n"
        "load_tensors: offloaded 4/5 layers to GPU\n"
        "load_tensors:   CPU_Mapped model buffer size =     3.02 MiB\n"
        "load_tensors: RPC0[127.0.0.1:41001] model buffer size =     1.50 MiB\n"
        "load_tensors: RPC0[127.0.0.1:41002] model buffer size =     2.00 MiB\n"
        "llama_kv_cache:       RPC0[127.0.0.1:41001] KV buffer size =     0.50 MiB\n";
    // Sizes are turned into bytes and cut, not rounded: 3.02 MiB is 3166699.52 bytes and gives
    // 3166699. Both workers call their device RPC0, so only the address in brackets keeps the
    // entries apart, and it is also where "worker" comes from; the local buffer has no such key.
    // The KV buffer line has the same shape but is not a model buffer and is skipped.
    Json expected = Json::array({
        {{"name", "CPU_Mapped"}, {"bytes", 3166699}},
        {{"name", "RPC0[127.0.0.1:41001]"}, {"bytes", 1572864}, {"worker", "127.0.0.1:41001"}},
        {{"name", "RPC0[127.0.0.1:41002]"}, {"bytes", 2097152}, {"worker", "127.0.0.1:41002"}},
    });
    EXPECT_EQ(Json(modelBuffers(log)), expected);
    EXPECT_EQ(Json(modelBuffers("")), Json::array());
}

// ---- the probe against peers on loopback ----

WorkerAddress addressOf(const Peer & p) { return WorkerAddress{"127.0.0.1", p.port()}; }

TEST(WorkerProbing, Peers) {
    const int64_t gib = 1ll << 30;
    struct Case {
        std::string what;
        Peer::Act act;
        bool answered, compatible;
        std::string version;
        int devices;
        int64_t mem, free;
        std::string error;  // with "%" standing for the address
    };
    const std::vector<Case> cases = {
        {"a worker of our version", worker(6, 0, 2), true, true, "6.0.3", 2, 4 * gib, 2 * gib, ""},
        {"an older major version", worker(5, 0, 1), true, false, "5.0.3", 0, 0, 0,
         "worker % runs an incompatible engine version 5.0.3"},
        {"a newer minor version", worker(6, 1, 1), true, false, "6.1.3", 0, 0, 0,
         "worker % runs an incompatible engine version 6.1.3"},
        {"silent after accepting", [](int fd) { char b[64]; while (recv(fd, b, sizeof b, 0) > 0) {} }, false, false,
         "", 0, 0, 0, "worker % did not answer"},
        {"a web server", [](int fd) { sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); },
         false, false, "", 0, 0, 0, "worker % did not answer"},
        {"hangs up at once", [](int) {}, false, false, "", 0, 0, 0, "worker % did not answer"},
    };
    for (const Case & c : cases) {
        // A peer serves a single connection, so each case gets its own and probes it once. The
        // silent one reads until the other side closes: the probe has to give up by itself, and
        // its closing the socket then lets the peer's thread end and be joined.
        Peer peer(c.act);
        WorkerProbe p = probeWorker(addressOf(peer));
        std::string address = addressOf(peer).text();
        std::string error = c.error;
        // The port is picked by the system when the peer starts, so the expected sentence can only
        // be completed now.
        if (auto at = error.find('%'); at != std::string::npos) error.replace(at, 1, address);
        EXPECT_EQ(p.address.text(), address) << c.what;
        EXPECT_EQ(p.answered, c.answered) << c.what;
        EXPECT_EQ(p.compatible, c.compatible) << c.what;
        EXPECT_EQ(p.version, c.version) << c.what;
        EXPECT_EQ(p.devices, c.devices) << c.what;
        EXPECT_EQ(p.mem, c.mem) << c.what;
        EXPECT_EQ(p.free, c.free) << c.what;
        EXPECT_EQ(p.error, error) << c.what;
    }
}

TEST(WorkerProbing, NothingListeningAndManyAtOnce) {
    // a port that was free a moment ago: refused at once
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so this asks for port 0 and the system picks a free one; getsockname
    // then tells which. The socket never listens.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int freePort = ntohs(a.sin_port);
    close(fd);

    Peer good(worker(6, 0, 1)), old(worker(5, 2, 1));
    // The unreachable address comes first on purpose: results must stand in the order asked,
    // whichever probe finishes first and whether or not it fails.
    std::vector<WorkerAddress> asked = {WorkerAddress{"127.0.0.1", freePort}, addressOf(good), addressOf(old)};
    std::vector<WorkerProbe> got = probeWorkers(asked);
    // The checks below index the list, so a wrong length must stop the test here.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].error, "worker 127.0.0.1:" + std::to_string(freePort) + " did not answer");
    EXPECT_EQ(got[1].error, "");
    EXPECT_EQ(got[1].mem, 2ll << 30);
    EXPECT_EQ(got[2].error, "worker " + addressOf(old).text() + " runs an incompatible engine version 5.2.3");
    // The state is handed in by the caller and is not part of what the probe found. The error key
    // is present even when there is none, as an empty string.
    EXPECT_EQ(got[1].toJson(WorkerState::ready), (Json{{"address", addressOf(good).text()}, {"state", "ready"}, {"version", "6.0.3"},
                                            {"devices", 1}, {"mem", 2ll << 30}, {"free", 1ll << 30}, {"error", ""}}));
}

}  // namespace

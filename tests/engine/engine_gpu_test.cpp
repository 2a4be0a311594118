// The engine on a graphics processor: the real `cuvara` (or Cuvara.exe under Wine) and the real llama-server
// and llama-bench with llama.cpp's Vulkan backend, on Mesa's software Vulkan driver (lavapipe) where the
// machine has no graphics processor. llama.cpp passes over CPU-type Vulkan devices unless
// GGML_VK_VISIBLE_DEVICES names them, so the host here is started with it; Cuvara itself never sets it.
// lavapipe is many times slower than the CPU backend: one tiny bottle, short replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "../host/host_fixture.h"
#include "testkit.h"
#include "xvfb.h"

using namespace std::chrono_literals;
using hosttest::Host;
using hosttest::Stream;
using hosttest::doneOf;
using hosttest::hostPath;
using hosttest::messages;
using hosttest::waitEvent;
using nlohmann::json;

namespace {

constexpr int layers = 2;  // the tiny model's blocks; llama.cpp counts the output layer as one more

// Mesa compiles every shader the backend uses at its first pour, which takes a minute on two cores: its
// cache is kept across runs beside the engine's build cache, not in each test's throw-away home.
std::string shaderCache() {
    const char * xdg = getenv("XDG_CACHE_HOME");
    std::string root = xdg && *xdg ? xdg : std::string(getenv("HOME")) + "/.cache";
    std::string dir = root + "/cuvara/mesa-shaders";
    std::filesystem::create_directories(dir);
    return dir;
}

// Wine reaches the driver through X only: the Windows host gets a private display.
std::map<std::string, std::string> gpuEnvironment(testkit::Xvfb * x) {
    std::map<std::string, std::string> env = {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"MESA_SHADER_CACHE_DIR", shaderCache()}};
    if (x) env["CUVARA_WINE_DISPLAY"] = x->name();
    return env;
}

std::string pourable(Host & host) {
    std::string dir = host.home() + "/Cuvara/Cellar";
    std::filesystem::create_directories(dir);
    tiny::ModelSpec spec;
    // Random weights of the usual small spread leave the top tokens' scores so close that rounding picks
    // between them; wider ones keep the best token ahead by more than the two backends' rounding differs.
    spec.type = GGML_TYPE_F32;
    spec.scale = 0.1f;
    spec.n_layer = layers;
    return testkit::make_model(dir, "grenache.gguf", spec);
}

// The reply text of one greedy turn of `tokens` tokens.
std::string greedyReply(Host & host, Stream & stream, const std::string & id) {
    size_t from = stream.events().size();
    json r = host.call("cuvara.chat", {{"id", id}, {"messages", messages("Pour me a glass of red.")},
                                       {"params", {{"max_tokens", 16}, {"temperature", 0}, {"seed", 1}}}});
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(waitEvent(stream, from, doneOf(id), 300s)) << id;
    std::string text;
    for (const json & e : stream.events())
        if (e["name"] == "cuvara-token" && e["detail"]["id"] == id)
            for (const json & p : e["detail"]["parts"]) text += p["t"].get<std::string>() + p["r"].get<std::string>();
    return text;
}

class Gpu : public ::testing::Test {
protected:
    void SetUp() override {
        if (hosttest::windowsHost()) {
            x = std::make_unique<testkit::Xvfb>();
            ASSERT_TRUE(x->ready());
        }
    }
    void start(std::map<std::string, std::string> more = {}) {
        std::map<std::string, std::string> env = gpuEnvironment(x.get());
        env.insert(more.begin(), more.end());
        host = std::make_unique<Host>(env);
        ASSERT_GT(host->port(), 0);
        stream = std::make_unique<Stream>(host->port(), host->token());
        ASSERT_TRUE(stream->waitHello(10s));
        model = pourable(*host);
    }
    std::unique_ptr<testkit::Xvfb> x;
    std::unique_ptr<Host> host;
    std::unique_ptr<Stream> stream;
    std::string model;
};

TEST_F(Gpu, DevicesPoursRepliesAndBench) {
    ASSERT_NO_FATAL_FAILURE(start());
    // the device, probed again on request
    json devices = host->call("cuvara.status", {{"devices", true}})["value"]["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices;
    EXPECT_EQ(devices[0]["id"], "Vulkan0");
    EXPECT_EQ(devices[0]["name"].get<std::string>().rfind("llvmpipe (LLVM ", 0), 0u) << devices;
    EXPECT_GT(devices[0]["mem"].get<int64_t>(), 0);
    EXPECT_GE(devices[0]["mem"].get<int64_t>(), devices[0]["free"].get<int64_t>());

    // "max" puts every layer on it, "off" none, "auto" what llama.cpp chooses (here all: the bottle is tiny)
    struct Case { const char * gpu; json offload; bool onDevice; };
    const std::vector<Case> cases = {
        {"max", {layers + 1, layers + 1}, true},
        {"off", nullptr, false},
        {"auto", {layers + 1, layers + 1}, true},
    };
    std::map<std::string, std::string> replies;
    for (const Case & c : cases) {
        json r = host->call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 512}, {"threads", 2}, {"gpu", c.gpu},
                                           {"turbo", false}});
        ASSERT_EQ(r["ok"], true) << c.gpu << ": " << r;
        json info = r["value"]["info"];
        EXPECT_EQ(info["offload"], c.offload) << c.gpu << ": " << info;
        if (c.onDevice) {
            EXPECT_EQ(info["device"], devices[0]["name"]) << c.gpu << ": the whole name, parentheses and all";
        } else {
            EXPECT_EQ(info["device"], nullptr) << c.gpu;
        }
        EXPECT_EQ(host->call("cuvara.status")["value"]["info"]["offload"], c.offload) << c.gpu;
        replies[c.gpu] = greedyReply(*host, *stream, std::string("turn-") + c.gpu);
    }
    EXPECT_FALSE(replies["off"].empty());
    EXPECT_EQ(replies["max"], replies["off"]) << "a greedy reply is the same on the GPU as on the CPU";
    EXPECT_EQ(replies["auto"], replies["off"]);
    ASSERT_EQ(host->call("cuvara.unload")["ok"], true);

    // the bench with and without the device, each kept with what it ran on; its prompt and reply lengths are
    // fixed, so it measures a narrower bottle, which lavapipe gets through well inside a call's minute
    tiny::ModelSpec narrow;
    narrow.n_embd = 64;
    narrow.n_ff = 128;
    narrow.n_layer = 1;
    std::string small = testkit::make_model(host->home() + "/Cuvara/Cellar", "rose.gguf", narrow);
    for (const char * gpu : {"max", "off"}) {
        json r = host->call("cuvara.bench", {{"path", hostPath(small)}, {"threads", 2}, {"gpu", gpu}});
        ASSERT_EQ(r["ok"], true) << gpu << ": " << r;
        json result = r["value"];
        EXPECT_EQ(result["gpu"], gpu);
        EXPECT_GT(result["tg"].get<double>(), 0) << result;
        std::string backend = result["backend"].is_string() ? result["backend"].get<std::string>() : "";
        EXPECT_NE(backend.find("Vulkan"), std::string::npos) << gpu << ": the engine's backends: " << result;
        EXPECT_EQ(host->call("cuvara.benchHistory")["value"][0], result);
    }
}

// The driver refuses the bottle's memory (as a card out of memory does): the pour ends with the engine's own
// words, and "CPU only" pours at once, with no restart.
TEST_F(Gpu, ADriverThatFailsLeavesTheCpu) {
    ASSERT_NO_FATAL_FAILURE(start({{"GGML_VK_FORCE_MAX_BUFFER_SIZE", "4096"}}));
    json r = host->call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 512}, {"gpu", "max"}, {"turbo", false}});
    ASSERT_EQ(r["ok"], false) << r;
    std::string said = r["error"];
    EXPECT_NE(said.find("Vulkan"), std::string::npos) << "the engine's own sentence: " << said;
    EXPECT_EQ(host->call("cuvara.status")["value"]["state"], "error");
    r = host->call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 512}, {"gpu", "off"}, {"turbo", false}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"]["info"]["offload"], nullptr);
    EXPECT_FALSE(greedyReply(*host, *stream, "on-the-cpu").empty());
}

// A PC without a Vulkan driver: no device is listed, and "auto" pours on the CPU. Linux's loader is pointed at
// a driver list that does not exist; under Wine the loader itself, vulkan-1.dll, is switched off.
TEST_F(Gpu, APcWithoutAVulkanDriverPoursOnTheCpu) {
    ASSERT_NO_FATAL_FAILURE(start({{"VK_ICD_FILENAMES", "/nonexistent/vulkan-driver.json"},
                                   {"CUVARA_WINE_DLLOVERRIDES", "vulkan-1=d"}}));
    EXPECT_EQ(host->call("cuvara.status", {{"devices", true}})["value"]["devices"], json::array());
    json r = host->call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 512}, {"gpu", "auto"}, {"turbo", false}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"]["info"]["offload"], nullptr);
    EXPECT_EQ(r["value"]["info"]["device"], nullptr);
    EXPECT_FALSE(greedyReply(*host, *stream, "no-driver").empty());
}

}  // namespace

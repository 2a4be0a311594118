// The zip a Windows user downloads, unpacked into a fresh folder whose name is not ASCII: Cuvara.exe started
// from there under Wine (headless) serves, finds the engine beside it, and pours a fixture model that answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host_fixture.h"

using namespace hosttest;
using namespace std::chrono_literals;

namespace {

TEST(Portable, TheUnpackedZipStartsFindsItsEngineAndPours) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::exists(CUVARA_WINDOWS_ZIP)) << "no zip at " CUVARA_WINDOWS_ZIP;
    testkit::TempDir unpacked;
    std::string folder = unpacked / "Cuvara ワイン";
    fs::create_directories(folder);
    testkit::RunResult r = testkit::run({CUVARA_CMAKE, "-E", "chdir", folder, CUVARA_CMAKE, "-E", "tar", "xf", CUVARA_WINDOWS_ZIP}, 300s);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string exe;
    for (const fs::directory_entry & e : fs::recursive_directory_iterator(folder))
        if (e.path().filename() == "Cuvara.exe") exe = e.path().string();
    ASSERT_FALSE(exe.empty()) << "no Cuvara.exe in the zip";
    std::string engine = exe.substr(0, exe.rfind('/')) + "/engine";
    for (const char * program : {"llama-server.exe", "llama-bench.exe", "llama-quantize.exe", "ggml-rpc-server.exe",
                                 "cuvara-fuse.exe"})
        EXPECT_TRUE(fs::exists(engine + "/" + program)) << program;

    // the suites' fixture starts this Cuvara.exe in place of the one in the build
    setenv("CUVARA_TEST_WINDOWS_HOST", exe.c_str(), 1);
    Host host;
    ASSERT_GT(host.port(), 0);
    json status = host.call("cuvara.status")["value"];
    EXPECT_EQ(status["engine"], true) << status.dump();
    EXPECT_EQ(status["bin"], hostPath(engine)) << status.dump();

    Stream stream(host.port(), host.token());
    ASSERT_TRUE(stream.waitHello(30s));
    std::string cellar = host.home() + "/Cuvara/Cellar";
    fs::create_directories(cellar);
    tiny::ModelSpec spec;
    spec.type = GGML_TYPE_Q8_0;
    std::string model = testkit::make_model(cellar, "house.gguf", spec);
    json load = host.call("cuvara.load", {{"path", hostPath(model)}, {"ctx", 1024}, {"turbo", false}});
    ASSERT_EQ(load["ok"], true) << load.dump() << host.call("cuvara.log").dump();
    EXPECT_EQ(load["value"]["info"]["name"], "house");
    ASSERT_EQ(host.call("cuvara.chat", {{"id", "t1"}, {"messages", messages("Hello!")},
                                        {"params", {{"max_tokens", 8}, {"temperature", 0}}}})["ok"], true);
    auto done = waitEvent(stream, 0, doneOf("t1"), 300s);
    ASSERT_TRUE(done);
    EXPECT_GE(stream.events()[*done]["detail"]["stats"].value("gen_n", 0), 1) << stream.events()[*done].dump();
}

}  // namespace

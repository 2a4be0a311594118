// The engine's pure rules, linked straight from the host library: load options and the server's argument
// list, the failure message and info read from a server's log, the device list, chat request bodies, the
// reading of a chat stream, and benchmark results and their history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "engine/bench.h"
#include "engine/chat.h"
#include "engine/launcher.h"
#include "engine/status.h"
#include "core/paths.h"
#include "testkit.h"

using namespace cuvara;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

// ---- load options and arguments ----

TEST(LoadOptions, ClampsAndArgumentLists) {
    // The two counts feed different arguments: the core count is the fallback for the "threads"
    // option, while the CPU count goes straight to "-tb". That is why "-tb" stays at 12 in each
    // row, even where "threads" is 300 and "-t" becomes 256.
    const int cores = 6, cpus = 12;
    const Strings head = {"-m", "/c/m.gguf", "--host", "127.0.0.1", "--port", "5000"};
    struct Case {
        Json args;
        Json opts;      // the effective options
        Strings tail;   // the arguments after "--port" "5000"
    };
    // The lists are compared as whole vectors, so the order here is part of what is checked. One
    // kv type fills both "-ctk" and "-ctv", and what a row passes as extra lands after them and
    // before the closing "-lv".
    auto tail = [](const std::string & ctx, const std::string & threads, const std::string & flash,
                   const std::string & kv, Strings extra) {
        Strings t = {"-c", ctx, "-t", threads, "-tb", "12", "-np", "1", "--jinja", "-fa", flash, "--no-webui",
                     "--metrics", "-ctk", kv, "-ctv", kv};
        t.insert(t.end(), extra.begin(), extra.end());
        return t;
    };
    // No row passes workers or a stall time, so the empty list and the 60 are the defaults that
    // reading the options has to fill in by itself.
    auto opts = [](int ctx, int threads, const char * gpu, bool turbo, const char * flash, const char * kv, bool mlock) {
        return Json{{"ctx", ctx}, {"threads", threads}, {"gpu", gpu}, {"turbo", turbo}, {"flash", flash},
                    {"kv", kv}, {"mlock", mlock}, {"workers", Json::array()}, {"stall", 60}};
    };
    // These two arguments stand for turbo. Rows with a real boolean false lose them, while the row
    // with the string "false" keeps them, since that is not a boolean and the default of true
    // stays.
    const Strings spec = {"--spec-type", "ngram-mod"};
    // Numbers are cut towards zero and then limited: ctx 262143.9 gives 262143, 100 gives 512 and
    // 1000000 gives 262144. Numeric strings count as numbers, but true and "big" fall back to
    // 8192. For threads, 0 and -4 mean the core count rather than the lower limit, and 300 stops
    // at 256. Keywords must match exactly, so "ON" leaves flash at "auto", and an unknown key such
    // as "autoload" does not reach the result.
    const std::vector<Case> cases = {
        {Json::object(), opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"ctx", 100}}, opts(512, 6, "auto", true, "auto", "f16", false), tail("512", "6", "auto", "f16", spec)},
        {{{"ctx", 1000000}}, opts(262144, 6, "auto", true, "auto", "f16", false), tail("262144", "6", "auto", "f16", spec)},
        {{{"ctx", 262143.9}}, opts(262143, 6, "auto", true, "auto", "f16", false), tail("262143", "6", "auto", "f16", spec)},
        {{{"ctx", "4096"}}, opts(4096, 6, "auto", true, "auto", "f16", false), tail("4096", "6", "auto", "f16", spec)},
        {{{"ctx", true}}, opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"ctx", "big"}}, opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"threads", 0}}, opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"threads", 300}}, opts(8192, 256, "auto", true, "auto", "f16", false), tail("8192", "256", "auto", "f16", spec)},
        {{{"threads", -4}}, opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"threads", "3.9"}}, opts(8192, 3, "auto", true, "auto", "f16", false), tail("8192", "3", "auto", "f16", spec)},
        {{{"gpu", "max"}}, opts(8192, 6, "max", true, "auto", "f16", false),
         tail("8192", "6", "auto", "f16", {"-ngl", "999", "--spec-type", "ngram-mod"})},
        {{{"gpu", "off"}, {"turbo", false}}, opts(8192, 6, "off", false, "auto", "f16", false),
         tail("8192", "6", "auto", "f16", {"-ngl", "0", "--device", "none"})},
        {{{"gpu", "fast"}}, opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"turbo", "false"}}, opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"flash", "on"}, {"kv", "q8_0"}, {"turbo", false}, {"mlock", true}},
         opts(8192, 6, "auto", false, "on", "q8_0", true), tail("8192", "6", "on", "q8_0", {"--mlock"})},
        {{{"flash", "ON"}, {"kv", "q5_0"}, {"mlock", "true"}, {"autoload", true}},
         opts(8192, 6, "auto", true, "auto", "f16", false), tail("8192", "6", "auto", "f16", spec)},
        {{{"gpu", "off"}, {"kv", "q4_0"}, {"mlock", true}}, opts(8192, 6, "off", true, "auto", "q4_0", true),
         tail("8192", "6", "auto", "q4_0", {"-ngl", "0", "--device", "none", "--spec-type", "ngram-mod", "--mlock"})},
    };
    for (const Case & c : cases) {
        // The argument list is built from the options just read, not from hand-made ones, so a row
        // follows a request all the way from its JSON to the server's command line.
        EngineOptions o = readEngineOptions(c.args, cores);
        EXPECT_EQ(o.toJson(), c.opts) << c.args.dump();
        Strings expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        expected.insert(expected.end(), {"-lv", "4"});  // the level that writes the model-loading lines
        EXPECT_EQ(serverArguments("/c/m.gguf", 5000, o, cpus), expected) << c.args.dump();
    }
}

// ---- what a server's log tells ----

TEST(ServerLog, FailureMessage) {
    // "error: " is 7 bytes and the x's are 394, one byte more in total than the 400 that the last
    // check of this test keeps.
    const std::string long401 = "error: " + std::string(394, 'x');  // 401 bytes
    ASSERT_EQ(long401.size(), 401u);
    // The error is the seventeenth line from the end, one too far. With it out of reach no error
    // line is left, so the newest line, "16", becomes the message.
    std::string far = "an error far back\n";
    for (int i = 1; i <= 16; ++i) far += std::to_string(i) + "\n";
    struct Case { std::string tail, message; };
    // An error line beats the lines after it, and of two error lines the later one wins unless it
    // is only a summary. The match ignores case. A leading function name such as "load_model: " is
    // removed, while "spec error: " stays because it belongs to the message. Without an error line
    // the last line that is not blank is used, trimmed of spaces and "\r"; with nothing but blanks
    // a fixed text stands in.
    const std::vector<Case> cases = {
        {"", "engine exited"},
        {" \n\n\t \n", "engine exited"},
        {"first\nsecond\nlast line  \n\n", "last line"},
        {"load_model: failed to load\nmain: exiting\n", "failed to load"},
        {"Error in one\nspec error: unsupported --spec-type\ncleaning up\n", "spec error: unsupported --spec-type"},
        {far, "16"},  // only the last sixteen lines are searched
        {"ERROR shouting\nbye", "ERROR shouting"},
        {"a\r\nb\r\n", "b"},
        // the engine's summaries under the cause do not hide it (as llama-server writes them)
        {"0.00.275.180 I cmn  common_init_: added </s> logit bias = -inf\n"
         "0.00.275.571 E llama_init_from_model: quantized V cache requires flash_attn to be enabled\n"
         "0.00.275.591 E cmn  common_init_: failed to create context with model 'fl/m.gguf'\n"
         "0.00.275.613 E cmn  common_init_: failed to create context with model 'fl/m.gguf'\n"
         "0.00.275.660 E srv    load_model: failed to create_context with model 'fl/m.gguf'\n"
         "0.00.275.680 I srv    operator(): operator(): cleaning up before exit...\n"
         "0.00.277.094 E srv  llama_server: exiting due to model loading error\n",
         "quantized V cache requires flash_attn to be enabled"},
        {"0.00.119.248 E llama_model_load: error loading model: tensor 'blk.0.ffn_gate.weight' data is not within the file bounds, model is corrupted or incomplete\n"
         "0.00.123.372 E llama_model_load_from_file_impl: failed to load model\n"
         "0.00.123.385 E cmn  common_init_: failed to load model 'fl/cut.gguf'\n"
         "0.00.123.396 E srv    load_model: failed to load model, 'fl/cut.gguf'\n"
         "0.00.123.399 I srv    operator(): operator(): cleaning up before exit...\n"
         "0.00.128.407 E srv  llama_server: exiting due to model loading error\n",
         "error loading model: tensor 'blk.0.ffn_gate.weight' data is not within the file bounds, model is corrupted or incomplete"},
        // the level tells an error line whatever its words
        {"0.01.000.000 E ggml_vulkan: device lost\n0.01.000.100 I srv    operator(): cleaning up\n", "device lost"},
        // nothing but summaries: the newest of them
        {"0.00.001.000 I srv load_model: loading\n0.00.002.000 E srv load_model: failed to load model, 'x'\n"
         "0.00.003.000 E main: exiting due to model loading error\n",
         "exiting due to model loading error"},
    };
    for (const Case & c : cases) EXPECT_EQ(failureMessage(c.tail), c.message) << c.tail;
    // Cutting 401 bytes to 400 loses just the "e" of "error", so what is kept is the end of a
    // message, where the detail tends to stand.
    EXPECT_EQ(lastBytes(failureMessage("start\n" + long401 + "\n"), 400), long401.substr(1));
}

TEST(ServerLog, UnexpectedEndMessage) {
    const std::string head = "the engine stopped unexpectedly";
    struct Case { std::string tail, message; };
    // Unlike failureMessage, which falls back to the last line, this one adds to the sentence only
    // what an error line says. "only line" would be the whole message there and is dropped here.
    const std::vector<Case> cases = {
        {"", head},
        {" \n\t\n", head},
        // ordinary lines tell no cause: the sentence alone, the log stays on Tune
        {"only line\n", head},
        {"0.00.297.100 I srv  llama_server: model loaded\n0.00.297.200 I srv  update_slots: all slots are idle\n", head},
        {"0.05.000.000 I slot update_slots: id  0 | new prompt\n"
         "0.05.100.000 E ggml_vulkan: Device memory allocation of size 1048576 failed.\n"
         "0.05.100.001 I srv  operator(): cleaning up before exit...\n",
         head + ": Device memory allocation of size 1048576 failed."},
    };
    for (const Case & c : cases) EXPECT_EQ(unexpectedEndMessage(c.tail), c.message) << c.tail;
    // a long cause is cut from its start, the sentence kept whole
    std::string said = unexpectedEndMessage("x\nerror " + std::string(1000, 'y') + "z");
    // The length is exactly the limit: the sentence and ": " take their share, and the cause gets
    // the bytes that remain.
    EXPECT_EQ(said.size(), engineErrorBytes);
    // rfind with position 0 tests for a prefix. A "y" straight after the colon shows that the word
    // "error " at the front of the cause was cut away.
    EXPECT_EQ(said.rfind(head + ": y", 0), 0u);
    EXPECT_EQ(said.back(), 'z');
}

TEST(ServerLog, InfoFromPropsAndLog) {
    // The offload line appears twice with different counts, and the expected 33 of 33 shows that
    // the first one is used. The device line comes after it, so the reader cannot depend on the
    // device being named before the layers. The CPU kind is read from the library's file name,
    // between "ggml-cpu-" and the extension.
    const std::string log =
        "load_tensors: offloaded 33/33 layers to GPU\n"
        "llama_model_load_from_file_impl: using device Vulkan0 (Example GPU) - 7900 MiB free\n"
        "load_backend: loaded CPU backend from /opt/engine/libggml-cpu-haswell.so\n"
        "load_tensors: offloaded 1/2 layers to GPU\n";
    struct Case { std::string log; Json props; Json info; };
    // The context size comes from the props only when n_ctx is a number; the string "9" is passed
    // over for the 2048 given by the caller. A template counts as present unless it is missing,
    // null or an empty string, so even an empty object gives true. What the log does not tell is
    // null in the result, and the key stays.
    const std::vector<Case> cases = {
        {log, {{"chat_template", "{{ x }}"}, {"default_generation_settings", {{"n_ctx", 4096}}}},
         {{"ctx", 4096}, {"template", true}, {"name", "My.Model-Q4"}, {"offload", {33, 33}},
          {"device", "Example GPU"}, {"cpu", "haswell"}}},
        {"", Json::object(),
         {{"ctx", 2048}, {"template", false}, {"name", "My.Model-Q4"}, {"offload", nullptr}, {"device", nullptr},
          {"cpu", nullptr}}},
        {"loaded CPU backend from C:\\e\\ggml-cpu-x64.dll\n", {{"chat_template", ""}, {"default_generation_settings", {{"n_ctx", "9"}}}},
         {{"ctx", 2048}, {"template", false}, {"name", "My.Model-Q4"}, {"offload", nullptr}, {"device", nullptr},
          {"cpu", "x64"}}},
        // a CPU-only load of an engine with the RPC backend: no device, so no layers on one
        {"load_tensors: offloaded 5/5 layers to GPU\n", Json::object(),
         {{"ctx", 2048}, {"template", false}, {"name", "My.Model-Q4"}, {"offload", nullptr}, {"device", nullptr},
          {"cpu", nullptr}}},
        // a device name with parentheses of its own is read to the device's closing one
        {"llama_model_load_from_file_impl: using device Vulkan0 (llvmpipe (LLVM 15.0.6, 256 bits)) (unknown id) - 2048 MiB free\n"
         "load_tensors: offloaded 3/3 layers to GPU\n", Json::object(),
         {{"ctx", 2048}, {"template", false}, {"name", "My.Model-Q4"}, {"offload", {3, 3}},
          {"device", "llvmpipe (LLVM 15.0.6, 256 bits)"}, {"cpu", nullptr}}},
        {"using device Vulkan1 (AMD Radeon RX 6700 XT (RADV NAVI22)) (0000:03:00.0) - 11980 MiB free\n", Json::object(),
         {{"ctx", 2048}, {"template", false}, {"name", "My.Model-Q4"}, {"offload", nullptr},
          {"device", "AMD Radeon RX 6700 XT (RADV NAVI22)"}, {"cpu", nullptr}}},
        {"", {{"chat_template", nullptr}}, {{"ctx", 2048}, {"template", false}, {"name", "My.Model-Q4"},
                                            {"offload", nullptr}, {"device", nullptr}, {"cpu", nullptr}}},
        {"", {{"chat_template", Json::object()}}, {{"ctx", 2048}, {"template", true}, {"name", "My.Model-Q4"},
                                                   {"offload", nullptr}, {"device", nullptr}, {"cpu", nullptr}}},
    };
    for (const Case & c : cases) {
        Json expected = c.info;
        expected["devices"] = Json::array();  // no model buffer lines in these logs
        // The name is the file name without its folder and its last extension only, so the dot
        // inside "My.Model-Q4" survives.
        EXPECT_EQ(serverInfo(c.log, c.props, 2048, "/cellar/My.Model-Q4.gguf").toJson(), expected) << c.log << c.props.dump();
    }
}

// ---- a second glass beside the first ----

TEST(SecondGlass, MemoryRefusal) {
    // the bottle card's estimate: the file plus 15 %, plus 300 MB for the context and the program
    EXPECT_EQ(memoryEstimate(0), 300000000);
    // Worked through: 1000000000 plus 15 % is 1150000000, and the fixed 300000000 brings it to
    // 1450000000.
    EXPECT_EQ(memoryEstimate(1000000000), 1450000000);
    // A negative size counts as an empty file, so the estimate never drops below the fixed part.
    EXPECT_EQ(memoryEstimate(-5), 300000000);
    struct Case {
        int64_t first, second, available;
        std::string refusal;
    };
    // A first need of 0 means there is no other bottle to count, which also changes the sentence
    // to "this bottle". Needs equal to the free memory pass. The texts round to one decimal, so a
    // refusal can look even: 4999999999 is one byte short of the 5000000000 needed, yet it is
    // printed as 5.0 GB.
    const std::vector<Case> cases = {
        {2000000000, 3000000000, 5000000000, ""},   // exactly enough
        {2000000000, 3000000000, 4999999999,
         "the two bottles need about 2.0 GB and 3.0 GB of memory together, but only 5.0 GB is free"},
        {2000000000, 3000000000, 3500000000,        // enough for either alone, not for both
         "the two bottles need about 2.0 GB and 3.0 GB of memory together, but only 3.5 GB is free"},
        {0, 1460000000, 1000000000, "this bottle needs about 1.5 GB of memory, but only 1.0 GB is free"},
        {0, 1460000000, 1460000000, ""},
        {2000000000, 3000000000, 0, ""},            // memory unknown: nothing to weigh against
    };
    for (const Case & c : cases)
        EXPECT_EQ(pairMemoryRefusal(c.first, c.second, c.available), c.refusal)
            << c.first << " + " << c.second << " in " << c.available;
}

// The mode decides which memory the new bottle is weighed against, and the label in the result
// names that memory in the refusal. The room is later handed to the same comparison as in the test
// above.
TEST(SecondGlass, MemoryWhereTheLayersGo) {
    // RAM 8 GB available, 4 GB free on the graphics processors
    struct Case { GpuMode gpu; int64_t gpuFree; bool firstOnGpu; PourRoom room; };
    // With "off", or with nothing free on a graphics processor, only the 8 GB of RAM count; with
    // "max" only the 4 GB on the graphics processors do. "auto" adds them up to 12 GB. In the two
    // "auto" rows with a device the sum stays the same and only the middle flag follows
    // firstOnGpu, while under "max" that flag is false either way.
    const std::vector<Case> cases = {
        {GpuMode::off, 4000000000, false, {8000000000, true, "memory"}},
        {GpuMode::auto_, 0, false, {8000000000, true, "memory"}},            // no device: the CPU's RAM
        {GpuMode::max, 4000000000, true, {4000000000, false, "GPU memory"}},
        {GpuMode::max, 4000000000, false, {4000000000, false, "GPU memory"}},
        {GpuMode::auto_, 4000000000, false, {12000000000, true, "memory"}},  // split: both count
        {GpuMode::auto_, 4000000000, true, {12000000000, false, "memory"}},
    };
    // A failed comparison would print just "false", so the inputs are streamed to tell which row
    // it was.
    for (const Case & c : cases)
        EXPECT_TRUE(pourRoom(c.gpu, 8000000000, c.gpuFree, c.firstOnGpu) == c.room)
            << rowOf(c.gpu).keyword << " " << c.gpuFree << " " << c.firstOnGpu;
    // The last argument replaces the plain word "memory" in the sentence, so a user can tell which
    // memory ran short.
    EXPECT_EQ(pairMemoryRefusal(0, 3000000000, 2000000000, "GPU memory"),
              "this bottle needs about 3.0 GB of GPU memory, but only 2.0 GB is free");
}

TEST(SecondGlass, GlassNamedByArguments) {
    // Only a value equal to 2 picks the second glass, be it an integer, a float or a string. A
    // missing key, the unknown glass 3 and arguments that are null give the first, so a caller
    // that knows nothing of glasses keeps working.
    const std::vector<std::pair<Json, int>> cases = {
        {Json::object(), 1}, {Json{{"glass", 2}}, 2}, {Json{{"glass", 1}}, 1}, {Json{{"glass", 3}}, 1},
        {Json{{"glass", "2"}}, 2}, {Json(nullptr), 1}, {Json{{"glass", 2.0}}, 2},
    };
    for (const auto & [args, glass] : cases) EXPECT_EQ(readGlass(args), glass) << args.dump();
}

TEST(DeviceProbe, ListedDevices) {
    // The lines vary on purpose: indented by spaces, by a tab or not at all, a name with its own
    // parentheses, two spaces before the sizes and no space after the comma. The heading, the CPU
    // and the Metal line must not turn up in the result.
    const std::string out =
        "Available devices:\n"
        "  Vulkan0: Example GPU (8176 MiB, 7900 MiB free)\n"
        "  CPU: Some Processor (64000 MiB, 60000 MiB free)\n"
        "CUDA1:  Card With (Parens) Name  (100 MiB,50 MiB free)\n"
        "\tROCm0: Radeon (0 MiB, 0 MiB free)\n"
        "Metal0: Apple (1 MiB, 1 MiB free)\n";
    // Sizes are turned from MiB into bytes: 8176 times 1048576 is 8573157376. The name ends where
    // the last parenthesis with the sizes begins, so "(Parens)" stays in it. A device that reports
    // 0 MiB is still listed.
    Json expected = Json::array({
        {{"id", "Vulkan0"}, {"name", "Example GPU"}, {"mem", 8573157376LL}, {"free", 8283750400LL}},
        {{"id", "CUDA1"}, {"name", "Card With (Parens) Name"}, {"mem", 104857600LL}, {"free", 52428800LL}},
        {{"id", "ROCm0"}, {"name", "Radeon"}, {"mem", 0}, {"free", 0}},
    });
    EXPECT_EQ(Json(parseDevices(out)), expected);
    // The "(none)" line has no sizes, so it is not taken for a device and the list is empty.
    EXPECT_EQ(Json(parseDevices("Available devices:\n  (none)\n")), Json::array());
}

// ---- chat ----

TEST(ChatRequest, BodiesFromParams) {
    const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
    // Builds the whole expected body from the defaults, so a row states only what differs and a
    // default that changes by accident fails each of them.
    auto body = [&](Json sampling) {
        Json b = {{"messages", messages}, {"stream", true}, {"stream_options", {{"include_usage", true}}},
                  {"timings_per_token", false}, {"temperature", 0.7}, {"top_p", 0.95}, {"top_k", 40},
                  {"min_p", 0.05}, {"repeat_penalty", 1.05}, {"max_tokens", 2048}, {"cache_prompt", true}};
        // Assigning by key replaces a default such as top_k and adds one that the defaults lack,
        // such as seed.
        for (auto & [k, v] : sampling.items()) b[k] = v;
        return b;
    };
    struct Case { Json params; Json expected; };
    // A bad value costs only its own key: min_p "x" keeps 0.05 while its neighbours are read.
    // Whole-number settings are cut, 12.9 to 12 and "100.7" to 100. A seed is stricter, since a
    // cut seed would be a different seed: 42.5 and "4x" leave it out, as do "" and "-1", while the
    // number -7 is sent. "think" needs a real boolean, and without one the template arguments are
    // absent.
    const std::vector<Case> cases = {
        {nullptr, body(Json::object())},
        {"not an object", body(Json::object())},
        {{{"temperature", "0.5"}, {"top_p", 0.5}, {"top_k", 12.9}, {"min_p", "x"}, {"repeat_penalty", 1.2},
          {"max_tokens", "100.7"}},
         body({{"temperature", 0.5}, {"top_p", 0.5}, {"top_k", 12}, {"repeat_penalty", 1.2}, {"max_tokens", 100}})},
        {{{"seed", "-1"}}, body(Json::object())},
        {{{"seed", ""}}, body(Json::object())},
        {{{"seed", 42.5}}, body(Json::object())},
        {{{"seed", "4x"}}, body(Json::object())},
        {{{"seed", 42}}, body({{"seed", 42}})},
        {{{"seed", "42"}}, body({{"seed", 42}})},
        {{{"seed", -7}}, body({{"seed", -7}})},
        {{{"think", false}}, body({{"chat_template_kwargs", {{"enable_thinking", false}}}})},
        {{{"think", true}}, body({{"chat_template_kwargs", {{"enable_thinking", true}}}})},
        {{{"think", "false"}}, body(Json::object())},
    };
    for (const Case & c : cases) {
        Json got = chatRequestBody(messages, c.params);
        EXPECT_EQ(got, c.expected) << c.params.dump();
        // the keys keep the order the server is sent them in
        EXPECT_EQ(got.begin().key(), "messages");
    }
}

using Clock = ChatStream::Clock;

// One event of the stream: a "data: " line and the blank line that ends it. dump() without an
// indent writes no line breaks, which matters because the reader takes its input line by line.
// Null timings leave the key out altogether.
std::string chunk(const Json & choices, const Json & timings = nullptr) {
    Json c = {{"choices", choices}};
    if (!timings.is_null()) c["timings"] = timings;
    return "data: " + c.dump() + "\n\n";
}

// A finish reason left out is sent as null, the form of a chunk in the middle of a reply.
Json delta(const Json & d, const Json & finish = nullptr) {
    return Json::array({{{"delta", d}, {"finish_reason", finish}}});
}

TEST(ChatStreamReading, PartsFinishAndTimings) {
    // Times are handed to the stream instead of being read from a clock, so the figures below are
    // exact and the test never sleeps.
    Clock::time_point t0{};
    ChatStream s(t0);
    // Among the real parts stand lines that must be passed over without ending the reading: a
    // comment, choices of the wrong type, broken JSON and an event line. The role chunk and the
    // finish chunk carry no text, so they make no part. The timings arrive in a chunk of their own
    // with no choices, and the text after "[DONE]" must never show up.
    std::string wire = ": comment\n" + chunk(delta({{"role", "assistant"}})) +
                       chunk(delta({{"reasoning_content", "hmm"}})) +
                       "data: {\"choices\": \"not a list\"}\n" + "data: not json\n" + "event: x\n" +
                       chunk(delta({{"content", "Hel"}})) + chunk(delta({{"content", "lo"}, {"reasoning_content", nullptr}})) +
                       chunk(delta(Json::object(), "length")) +
                       chunk(Json::array(), {{"prompt_n", 5}, {"prompt_per_second", 50.5}, {"predicted_n", 3},
                                             {"predicted_per_second", 30.25}}) +
                       "data: [DONE]\n\n" + chunk(delta({{"content", "after the end"}}));
    // fed in awkward pieces: lines split anywhere
    bool more = true;
    // Seven bytes are shorter than the lines here, so the stream has to keep an unfinished line
    // from one call to the next. The minimum keeps the last piece inside the string, and the loop
    // stops as soon as feed reports the end.
    for (size_t i = 0; i < wire.size() && more; i += 7) more = s.feed(wire.data() + i, std::min<size_t>(7, wire.size() - i), t0 + 100ms);
    EXPECT_FALSE(more);
    EXPECT_TRUE(s.over());
    Json parts = s.takeAll();
    EXPECT_EQ(parts, Json::parse(R"([{"t":"","r":"hmm"},{"t":"Hel","r":""},{"t":"lo","r":""}])"));
    // The cancelled flag is true here, yet "finish" stays "length": a reason given by the server
    // wins over it. The first text came at 100 ms, hence 0.1. The speed is the server's 30.25 and
    // not a count made here, and the draft figures are null because these timings have none.
    Json stats = s.stats(t0 + 250ms, true);
    EXPECT_EQ(stats, Json::parse(R"({"ttft":0.1,"secs":0.25,"chunks":3,"finish":"length","prompt_n":5,
        "prompt_tps":50.5,"gen_n":3,"tps":30.25,"draft_n":null,"draft_ok":null})"));
}

// The server gives up mid-reply with an error chunk: the turn must not look like a finished answer.
TEST(ChatStreamReading, ErrorInsideTheStream) {
    struct Case { std::string line; std::string error; };
    // The error may be an object with a message or a bare string. A null error is no error, so a
    // server that always sends the key does not break its replies.
    const std::vector<Case> cases = {
        {R"(data: {"error":{"code":500,"message":"output does not match the expected format","type":"server_error"}})",
         "output does not match the expected format"},
        {R"(data: {"error":"plain text"})", "plain text"},
        {R"(data: {"error":null})", ""},
        {R"(data: {"choices":[]})", ""},
    };
    for (const Case & c : cases) {
        ChatStream s(Clock::time_point{});
        std::string w = chunk(delta({{"content", "x"}})) + c.line + "\n";
        s.feed(w.data(), w.size(), {});
        EXPECT_EQ(s.serverError(), c.error) << c.line;
        EXPECT_EQ(s.takeAll().size(), 1u);  // the text before the error still goes out
    }
}

// The server's parser refuses the finished reply in place of its last chunk: once text has streamed the
// turn stands as written, with the host's own count and a note; before any text it stays a failure, as does
// any other error.
TEST(ChatStreamReading, ReplyTheServerCannotReadBack) {
    const std::string refusal =
        R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format","type":"server_error"}})";
    struct Case { int deltas; std::string line; bool kept; };
    // The last row has the same code and type as the refusal, so only the message text can tell
    // them apart. The middle row has the right text but no words streamed before it, and there is
    // no reply to keep.
    const std::vector<Case> cases = {
        {3, refusal, true},
        {0, refusal, false},
        {3, R"(data: {"error":{"code":500,"message":"context shift is disabled","type":"server_error"}})", false},
    };
    Clock::time_point t0{};
    for (const Case & c : cases) {
        ChatStream s(t0);
        std::string w;
        for (int i = 0; i < c.deltas; ++i) w += chunk(delta({{"content", "x"}}));
        w += c.line + "\n\n";
        s.feed(w.data(), w.size(), t0 + 500ms);
        EXPECT_EQ(s.unreadableEnd(), c.kept) << c.deltas << c.line;
        Json stats = s.stats(t0 + 1000ms, false);
        if (c.kept) {
            // The speed is counted here: 3 parts over the 0.5 s between the first text at 500 ms
            // and the end at 1000 ms make 6.0. The same 3 is given as gen_n, since the server sent
            // no timings.
            EXPECT_EQ(stats, Json({{"ttft", 0.5}, {"secs", 1.0}, {"chunks", 3}, {"finish", "stop"}, {"tps", 6.0},
                                   {"gen_n", 3}, {"note", unreadableReplyNote}}));
        } else {
            EXPECT_FALSE(stats.contains("note"));
            EXPECT_FALSE(stats.contains("gen_n"));
        }
    }
}

TEST(ChatStreamReading, StatisticsWithoutTimings) {
    Clock::time_point t0{};
    struct Case { int deltas; bool cancelled; Json expected; };
    // With no text at all the time to the first token is the whole second, and "tps" is left out
    // rather than given as 0. Cancelling only changes "finish" from "stop" to "stopped".
    const std::vector<Case> cases = {
        {0, false, Json::parse(R"({"ttft":1.0,"secs":1.0,"chunks":0,"finish":"stop"})")},
        {0, true, Json::parse(R"({"ttft":1.0,"secs":1.0,"chunks":0,"finish":"stopped"})")},
        // 4 parts over the 0.5 s since the first delta
        {4, true, Json::parse(R"({"ttft":0.5,"secs":1.0,"chunks":4,"finish":"stopped","tps":8.0})")},
    };
    for (const Case & c : cases) {
        ChatStream s(t0);
        for (int i = 0; i < c.deltas; ++i) {
            std::string w = chunk(delta({{"content", "x"}}));
            // feed must go on returning true while the reply is open; a false here would mean the
            // stream ended itself without "[DONE]".
            ASSERT_TRUE(s.feed(w.data(), w.size(), t0 + 500ms));
        }
        EXPECT_EQ(s.stats(t0 + 1000ms, c.cancelled), c.expected) << c.deltas << c.cancelled;
    }
}

TEST(ChatStreamReading, BatchesAtMostEvery40ms) {
    Clock::time_point t0{};
    ChatStream s(t0);
    // Feeds one part and asks for the due batch at the same instant, as a reading loop would, so
    // the result is what would be sent on at that moment.
    auto add = [&](const char * text, Clock::time_point now) {
        std::string w = chunk(delta({{"content", text}}));
        s.feed(w.data(), w.size(), now);
        return s.takeDue(now);
    };
    EXPECT_EQ(add("a", t0 + 10ms).size(), 1u);  // the first batch goes out at once
    EXPECT_TRUE(add("b", t0 + 30ms).empty());
    EXPECT_TRUE(add("c", t0 + 50ms).empty());   // exactly 40 ms later: not yet
    // The wait runs from the last batch sent at 10 ms, not from the last part. At 51 ms it is 41
    // ms old, and "b", "c" and "d" go out together.
    EXPECT_EQ(add("d", t0 + 51ms).size(), 3u);
    EXPECT_TRUE(s.takeDue(t0 + 500ms).empty());  // nothing pending
    // Only 9 ms have passed since the batch at 51 ms, so "e" is held back. takeAll then hands it
    // over without waiting, which is what the end of a reply needs so that its last words are not
    // lost.
    add("e", t0 + 60ms);
    EXPECT_EQ(s.takeAll().size(), 1u);
}

TEST(ChatStreamReading, OverlongLineEndsReading) {
    ChatStream s(Clock::time_point{});
    // Pieces of 1 MiB without a line break make one line that never ends. The reader has to give
    // up before it has taken 17 of them, or its buffer would grow as long as the server kept
    // sending; the bound on the loop lets the test fail instead of running on.
    std::string piece(1048576, 'x');
    std::string start = "data: ";
    ASSERT_TRUE(s.feed(start.data(), start.size(), {}));
    bool more = true;
    for (int i = 0; i < 17 && more; ++i) more = s.feed(piece.data(), piece.size(), {});
    EXPECT_FALSE(more);
    EXPECT_EQ(s.stats({}, false)["finish"], "stop");
}

// ---- bench ----

TEST(BenchRules, ResultsFromOutput) {
    // An entry with prompt tokens counts towards "pp" and one with generated tokens towards "tg";
    // one where both are 0 gives neither.
    auto entry = [](double ts, int np, int ng) {
        return Json{{"avg_ts", ts}, {"n_prompt", np}, {"n_gen", ng}, {"cpu_info", "CPU X"}, {"gpu_info", ""},
                    {"backends", "CPU"}};
    };
    struct Case { Json entries; Json expected; };
    // Speeds are rounded to one decimal with halves going up. The double nearest to 12.35 lies
    // slightly below it, so printing it with one decimal would give 12.3; the expected 12.4 holds
    // only if the value is scaled by ten and then rounded. An empty list leaves out the processor
    // and backend keys, while entries that lack them give null.
    const std::vector<Case> cases = {
        {Json::array({entry(12.345, 256, 0), entry(12.35, 0, 64)}),
         {{"model", "m"}, {"threads", 4}, {"gpu", "off"}, {"cpu", "CPU X"}, {"gpu_info", ""}, {"backend", "CPU"},
          {"pp", 12.3}, {"tg", 12.4}, {"at", 99}}},
        // the later match counts; a missing key gives null; non-numbers count as 0
        {Json::array({{{"avg_ts", 5}, {"n_prompt", 1}}, entry(7.04, 2, 0), {{"avg_ts", "9"}, {"n_gen", 3}}}),
         {{"model", "m"}, {"threads", 4}, {"gpu", "off"}, {"cpu", nullptr}, {"gpu_info", nullptr},
          {"backend", nullptr}, {"pp", 7.0}, {"tg", 0.0}, {"at", 99}}},
        {Json::array({{{"avg_ts", 5}, {"n_prompt", 0}, {"n_gen", 0}}}),
         {{"model", "m"}, {"threads", 4}, {"gpu", "off"}, {"cpu", nullptr}, {"gpu_info", nullptr},
          {"backend", nullptr}, {"at", 99}}},
        {Json::array(), {{"model", "m"}, {"threads", 4}, {"gpu", "off"}, {"at", 99}}},
    };
    for (const Case & c : cases) EXPECT_EQ(benchResult(c.entries, "m", 4, GpuMode::off, 99), c.expected) << c.entries.dump();
}

TEST(BenchRules, OutputAndArguments) {
    struct Case { std::string out; bool decodes; };
    // Log lines before the list are skipped. The list must be closed and hold objects, so "[1, 2]"
    // is refused, but an empty list is still a valid result.
    const std::vector<Case> cases = {
        {"[{\"avg_ts\": 1}]", true},
        {"load_backend: loaded CPU backend\n[\n {\"avg_ts\": 1}\n]\n", true},
        {"[]", true},
        {"no list here", false},
        {"[{\"avg_ts\": 1}", false},
        {"[1, 2]", false},
    };
    for (const Case & c : cases) EXPECT_EQ(parseBenchOutput(c.out).has_value(), c.decodes) << c.out;

    // The common part stops right after "-ngl", so each tail below has to begin with that option's
    // value.
    const Strings base = {"-m", "/m.gguf", "-p", "256", "-n", "64", "-r", "2", "-o", "json", "-t", "64", "-ngl"};
    // "off" names no device: "-ngl 0" alone still runs the prompt's batches on a GPU
    for (auto [gpu, tail] : std::vector<std::pair<std::string, Strings>>{
             {"auto", {"99"}}, {"max", {"99"}}, {"off", {"0", "-dev", "none"}}}) {
        Strings expected = base;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(benchArguments("/m.gguf", 64, *gpuModeNamed(gpu)), expected) << gpu;
    }
}

// Benchmarks that end together each keep their result; a broken history file is replaced.
TEST(BenchRules, HistoryKeepsConcurrentResults) {
    testkit::TempDir dir;
    // The history's folder is a global of the program. It has to point at the temporary folder
    // before the first call below, or the test would read and write another history.
    dataDir = dir.path();
    testkit::write_file(dir / "bench.json", "{not a list");
    // Text that does not parse reads as an empty history, so a damaged file does not stop new
    // results from being recorded.
    EXPECT_EQ(benchHistory(), Json::array());

    // Recording means reading the list, adding to it and writing it back. If two threads did that
    // at once without taking turns, the later write would drop the other's result. Each thread
    // takes its own copy of i, as the loop goes on changing the variable.
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(recordBench(Json{{"model", "m"}, {"at", i}})); });
    // The list may be read only after each thread has finished, or results still on their way
    // would look lost.
    for (auto & t : threads) t.join();
    Json list = benchHistory();
    ASSERT_EQ(list.size(), 40u);
    // Forty entries alone could hide one result stored twice and another one lost; forty different
    // "at" values rule that out.
    std::set<int> seen;
    for (const Json & r : list) seen.insert(r["at"].get<int>());
    EXPECT_EQ(seen.size(), 40u);
    // The file itself must hold the same list, which also shows that the broken text written at
    // the start is gone and that no half-written state was left behind.
    EXPECT_EQ(Json::parse(testkit::read_file(dir / "bench.json")), list);
}

}  // namespace

// The engine programs built from the pinned llama.cpp source run from build/engine, and a fixture model
// loads in the real llama-server and streams a chat completion to its end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "gguf.h"
#include "testkit.h"

using namespace testkit;
using nlohmann::json;

namespace {

// Each program gets arguments that name no model, and passes only if it exits with status 0 within
// the 60 second limit and prints the expected text.
TEST(EnginePrograms, RunFromEngineFolder) {
    struct Case { std::vector<std::string> args; std::string expect; };
    const std::vector<Case> cases = {
        {{engine_dir() + "/llama-server", "--version"}, "version"},
        {{engine_dir() + "/llama-bench", "--help"}, "usage"},
        {{engine_dir() + "/llama-perplexity", "--help"}, "--kl-divergence-base"},
        {{engine_dir() + "/llama-server", "--list-devices"}, "Available devices"},
    };
    for (const auto & c : cases) {
        RunResult r = run(c.args, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        // Both streams are joined before the search, so it does not matter which one a program
        // prints to.
        EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << c.args[1] << ": " << r.out << r.err;
    }
}

// Every fixture type round-trips through ggml's reader with the types and shapes asked for.
TEST(FixtureBuilder, WritesRequestedTypesAndMetadata) {
    TempDir dir;
    // Six types by two architectures give twelve files in one folder; the file name carries both,
    // so no case overwrites another.
    for (const char * type : {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_K"}) {
        for (const char * arch : {"llama", "qwen2"}) {
            tiny::ModelSpec spec;
            spec.arch = arch;
            // Blocks count from zero, so three layers make blk.2, looked up below, the last one.
            spec.n_layer = 3;
            spec.type = tiny::parse_type(type);
            // Held at Q8_0 while the other type varies, which shows that the embedding follows its
            // own setting; only in the q8_0 case do the two coincide.
            spec.embd_type = GGML_TYPE_Q8_0;
            spec.chat_template = false;
            spec.meta.push_back({"test.note", std::string("hello")});
            std::string path = make_model(dir.path(), std::string(arch) + "-" + type + ".gguf", spec);
            // no_alloc with a null context reads the metadata and tensor descriptions without
            // loading tensor data.
            gguf_init_params p = {true, nullptr};
            gguf_context * g = gguf_init_from_file(path.c_str(), p);
            ASSERT_NE(g, nullptr) << path;
            EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), arch);
            EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, (std::string(arch) + ".block_count").c_str())), 3u);
            // A missing key gives -1, so a negative index proves that no template was written.
            EXPECT_LT(gguf_find_key(g, "tokenizer.chat_template"), 0);
            EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "test.note")), "hello");
            int64_t q = gguf_find_tensor(g, "blk.2.attn_q.weight");
            ASSERT_GE(q, 0);
            EXPECT_EQ(gguf_get_tensor_type(g, q), tiny::parse_type(type));
            EXPECT_EQ(gguf_get_tensor_type(g, gguf_find_tensor(g, "token_embd.weight")), GGML_TYPE_Q8_0);
            // Only qwen2 carries a query bias: for llama the lookup gives -1, and false must equal
            // false.
            EXPECT_EQ(gguf_find_tensor(g, "blk.0.attn_q.bias") >= 0, std::string(arch) == "qwen2");
            gguf_free(g);
        }
    }
    // the same seed writes the same bytes; another seed does not
    tiny::ModelSpec a;
    a.seed = 5;
    // Copying leaves the seed, 5 against 6, as the only difference between the specs.
    tiny::ModelSpec b = a;
    b.seed = 6;
    EXPECT_EQ(read_file(make_model(dir.path(), "a1.gguf", a)), read_file(make_model(dir.path(), "a2.gguf", a)));
    EXPECT_NE(read_file(make_model(dir.path(), "a1.gguf", a)), read_file(make_model(dir.path(), "b.gguf", b)));
}


TEST(FixtureBuilder, ModelsStreamChatInRealServer) {
    TempDir dir;
    tiny::ModelSpec llama;
    llama.type = GGML_TYPE_Q8_0;
    expect_streamed_chat(make_model(dir.path(), "llama.gguf", llama));

    tiny::ModelSpec qwen;
    qwen.arch = "qwen2";
    qwen.type = GGML_TYPE_Q4_K;
    qwen.embd_type = GGML_TYPE_F16;
    qwen.chat_template = false;  // the server falls back to its default template
    expect_streamed_chat(make_model(dir.path(), "qwen.gguf", qwen));
}

}  // namespace

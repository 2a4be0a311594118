// `fuse` end to end on fixture models: reproducibility over thread counts, merged values against sums worked
// out from the source data, counts and notes of the result, failures that leave no file behind, and the
// outputs loading and chatting in the real llama-server.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "gguf.h"
#include "pipeline/fuse.h"
#include "pipeline/plan.h"
#include "random.h"
#include "testkit.h"

using namespace testkit;
using nlohmann::json;
using cuvara::FuseProgress;
using cuvara::FuseResult;
using cuvara::ProgressFn;

namespace {

// Fuses small generated models and compares the written GGUF file with its sources, tensor by
// tensor. Tests that write files do so in a TempDir of their own: they make fixtures, call
// run_fuse with a recipe, then reopen the files through Model to read raw bytes or decoded floats.
// Expected numbers are computed in the test from the source values, in the same float steps, so
// equality is exact and not approximate. Runs that must fail are judged by the FuseResult and by
// what is left under the output name and that name plus .tmp.
bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A GGUF file read whole, with its tensor bytes and decoded values at hand.
struct Model {
    gguf_context * g = nullptr;
    std::string bytes;
    explicit Model(const std::string & path) : bytes(read_file(path)) {
        // no_alloc is true and no ggml context is asked for, so g holds header, keys and tensor
        // table only; tensor bytes are cut out of the string above.
        gguf_init_params p = {true, nullptr};
        g = gguf_init_from_file(path.c_str(), p);
        EXPECT_NE(g, nullptr) << path;
    }
    ~Model() { if (g) gguf_free(g); }
    int64_t id(const std::string & name) const { return gguf_find_tensor(g, name.c_str()); }
    ggml_type type(const std::string & name) const { return gguf_get_tensor_type(g, id(name)); }
    std::string data(const std::string & name) const {
        const int64_t t = id(name);
        EXPECT_GE(t, 0) << name;
        // EXPECT above only records the failure; without this return the offset lookup would run
        // with index -1.
        if (t < 0) return {};
        // Tensor offsets count from the start of the data section, so the section's own offset in
        // the file is added to reach the bytes.
        return bytes.substr(gguf_get_data_offset(g) + gguf_get_tensor_offset(g, t), gguf_get_tensor_size(g, t));
    }
    std::vector<float> floats(const std::string & name) const {
        std::string d = data(name);
        std::vector<float> out;
        const ggml_type t = type(name);
        // Whole blocks times values per block. A Q8_0 tensor of 340 bytes has 340 / 34 = 10 blocks
        // and so 10 * 32 = 320 values; for F32 and F16 a block is one value.
        const int64_t n = gguf_get_tensor_size(g, id(name)) / ggml_type_size(t) * ggml_blck_size(t);
        out.resize(size_t(n));
        if (t == GGML_TYPE_F32) std::memcpy(out.data(), d.data(), d.size());
        else ggml_get_type_traits(t)->to_float(d.data(), out.data(), n);
        return out;
    }
    std::string str(const char * key) const {
        int64_t k = gguf_find_key(g, key);
        return k < 0 ? "<missing>" : gguf_get_val_str(g, k);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (int64_t t = 0; t < gguf_get_n_tensors(g); ++t) v.push_back(gguf_get_tensor_name(g, t));
        return v;
    }
};

tiny::ModelSpec spec_of(uint64_t seed, ggml_type type = GGML_TYPE_F16, int layers = 2) {
    tiny::ModelSpec s;
    s.seed = seed;
    s.type = type;
    s.n_layer = layers;
    return s;
}

// Two threads, no cancel flag and an empty progress callback by default, so a test passes only
// what it is about.
FuseResult run_fuse(const std::vector<std::string> & sources, const std::string & recipe, const std::string & out,
                    int threads = 2, const std::atomic<bool> * cancel = nullptr, const ProgressFn & progress = {}) {
    return cuvara::fuse(sources, recipe, out, threads, cancel, progress);
}

// Runs one recipe with 1, 2 and 7 threads and demands byte-equal files. A result that depended on
// which thread took a chunk, or on a random stream shared between chunks, would show up here.
TEST(Fuse, SameFileForAnyThreadCount) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec_of(1));
    const std::string b = make_model(dir.path(), "b.gguf", spec_of(2, GGML_TYPE_Q8_0));
    const std::string c = make_model(dir.path(), "c.gguf", spec_of(3));
    // every seeded method on some tensors; token_embd (32000 rows) runs in two chunks
    const std::string recipe =
        "out q4_k\nseed 977\ndefault dare 0.3 1,2,1\nlayers 1-1 della 0.5\ntensor *attn_q* chaos 0.6\n"
        "tensor *ffn_up* ties 0.4\ntensor *ffn_down* breadcrumbs 0.7\ntensor output.weight slerp 0.3\n";
    std::string first;
    for (int threads : {1, 2, 7}) {
        const std::string out = dir / ("out" + std::to_string(threads) + ".gguf");
        FuseResult r = run_fuse({a, b, c}, recipe, out, threads);
        ASSERT_TRUE(r.ok) << r.message;
        // Whole files are compared, so header and padding have to match too. The check is a plain
        // == in EXPECT_TRUE, which keeps binary content out of a failure message.
        const std::string bytes = read_file(out);
        if (first.empty()) first = bytes;
        else EXPECT_TRUE(bytes == first) << threads << " threads gave another file";
    }
    // another seed changes the random methods' result
    FuseResult r = run_fuse({a, b, c}, std::string(recipe).replace(recipe.find("977"), 3, "978"), dir / "other.gguf");
    ASSERT_TRUE(r.ok) << r.message;
    Model x(dir / "out1.gguf"), y(dir / "other.gguf");
    // This tensor falls to the default dare line: the layers line covers block 1 only, and none of
    // the tensor patterns fits the name. That makes it one the seed must affect.
    EXPECT_NE(x.data("blk.0.attn_k.weight"), y.data("blk.0.attn_k.weight"));
}

// Tensor seeds come from a fixed hash of the name (64-bit FNV-1a), so a recipe seed means the same on every build.
TEST(Fuse, TensorSeedsUseFnv1a) {
    struct Case { std::string name; uint64_t hash; };
    const std::vector<Case> cases = {
        {"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
    for (const Case & c : cases) EXPECT_EQ(cuvara::name_hash(c.name), c.hash) << c.name;
    // Pins the order of steps: hash the name, mix, xor with the recipe seed, mix again. Any other
    // order would change the seeded results of existing recipes.
    EXPECT_EQ(cuvara::tensor_seed(42, "blk.0.attn_q.weight"),
              cuvara::mix(42 ^ cuvara::mix(cuvara::name_hash("blk.0.attn_q.weight"))));
    // Two tensors under one recipe seed must not draw the same random numbers.
    EXPECT_NE(cuvara::tensor_seed(42, "blk.0.attn_q.weight"), cuvara::tensor_seed(42, "blk.0.attn_k.weight"));
}

// Sources and output are all F32, so no quantisation comes between the formula and the stored
// value, and results can be compared for exact equality.
TEST(Fuse, MergesF32SourcesExactly) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec_of(11, GGML_TYPE_F32));
    const std::string b = make_model(dir.path(), "b.gguf", spec_of(12, GGML_TYPE_F32));
    tiny::ModelSpec wide = spec_of(13, GGML_TYPE_F32);
    wide.n_ff = 768;  // its ffn tensors have other extents: they do not take part
    const std::string c = make_model(dir.path(), "c.gguf", wide);
    Model A(a), B(b), C(c);

    struct Case { std::string recipe; std::string tensor; std::function<float(float, float, float)> expect; };
    // Linear weights 3,1 are divided by their sum 4, giving 0.75 and 0.25. Task adds half of the
    // difference from the base. Pick counts sources from zero, so 1 is b.
    const std::vector<Case> cases = {
        {"out f32\ndefault linear 3,1", "blk.1.attn_v.weight", [](float x, float y, float) { return 0.75f * x + 0.25f * y; }},
        {"out f32\ndefault task 0.5", "blk.0.attn_q.weight", [](float x, float y, float) { return ((y - x) * 1.0f) * 0.5f + x; }},
        {"out f32\ndefault pick 1", "output.weight", [](float, float y, float) { return y; }},
    };
    for (const Case & cs : cases) {
        FuseResult r = run_fuse({a, b}, cs.recipe, dir / "out.gguf", 3);
        ASSERT_TRUE(r.ok) << r.message;
        Model O(dir / "out.gguf");
        std::vector<float> x = A.floats(cs.tensor), y = B.floats(cs.tensor), got = O.floats(cs.tensor);
        ASSERT_EQ(got.size(), x.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], cs.expect(x[i], y[i], 0)) << cs.recipe << " " << i;
    }

    // three sources, the third lacking the ffn shapes: its weight drops out of those tensors (0.2 and 0.5
    // remain for linear), and each of them counts as a fallback
    FuseResult r = run_fuse({a, c, b}, "out f32\ndefault linear 0.2,0.3,0.5", dir / "three.gguf", 2);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.fallback, 2 * 3);  // ffn_gate, ffn_up, ffn_down in both blocks
    EXPECT_EQ(r.alone, 0) << "the second source still blends into them";
    // with the base's ffn shapes in no other source, those tensors are the base's alone
    tiny::ModelSpec wider = spec_of(14, GGML_TYPE_F32);
    // 768 in c and 640 in d: neither fits the base's feed-forward tensors, so for those six no
    // second source is left.
    wider.n_ff = 640;
    const std::string d = make_model(dir.path(), "d.gguf", wider);
    FuseResult lone = run_fuse({a, c, d}, "out f32\ndefault linear", dir / "lone.gguf", 2);
    ASSERT_TRUE(lone.ok) << lone.message;
    // Still six although two sources drop out of each tensor: fallback counts tensors, not dropped
    // sources.
    EXPECT_EQ(lone.fallback, 2 * 3);
    EXPECT_EQ(lone.alone, 2 * 3);
    Model O(dir / "three.gguf");
    // The sources were given as a, c, b, so the weight 0.5 belongs to b's values.
    std::vector<float> x = A.floats("blk.0.ffn_up.weight"), z = B.floats("blk.0.ffn_up.weight");
    std::vector<float> got = O.floats("blk.0.ffn_up.weight");
    // weights are normalised in double from their float values
    const double s2 = double(0.2f) + double(0.5f);
    // About 0.2857 and 0.7143. The division is done in double and rounded to float once; dividing
    // floats could differ in the last bit and fail the exact comparison.
    const float wa = float(double(0.2f) / s2), wz = float(double(0.5f) / s2);
    // Additions run in source order from zero, since float addition in another order can round
    // differently.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f + wa * x[i] + wz * z[i]) << i;
    std::vector<float> q = O.floats("blk.0.attn_q.weight"), xq = A.floats("blk.0.attn_q.weight"),
                       cq = C.floats("blk.0.attn_q.weight"), zq = B.floats("blk.0.attn_q.weight");
    const double s3 = double(0.2f) + double(0.3f) + double(0.5f);
    const float w0 = float(double(0.2f) / s3), w1 = float(double(0.3f) / s3), w2 = float(double(0.5f) / s3);
    for (size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i], 0.0f + w0 * xq[i] + w1 * cq[i] + w2 * zq[i]) << i;
}

TEST(Fuse, ResultCountsNotesAndFileSize) {
    TempDir dir;
    tiny::ModelSpec base = spec_of(1, GGML_TYPE_F16, 6);
    // Without a template of its own the base has to take one from source 1, which yields the first
    // note.
    base.chat_template = false;
    tiny::ModelSpec deep = spec_of(2, GGML_TYPE_F16, 4);
    // A second four-block source; the depth note still appears once.
    tiny::ModelSpec deep2 = spec_of(3, GGML_TYPE_F16, 4);
    tiny::ModelSpec qwen = spec_of(4, GGML_TYPE_F16, 6);
    qwen.arch = "qwen2";
    const std::string a = make_model(dir.path(), "a.gguf", base), b = make_model(dir.path(), "b.gguf", deep),
                      c = make_model(dir.path(), "c.gguf", deep2), d = make_model(dir.path(), "d.gguf", qwen);
    std::vector<FuseProgress> seen;
    FuseResult r = run_fuse({a, b, c, d}, "out q8_0\ndefault pick 1\n", dir / "out.gguf", 2, nullptr,
                            [&](const FuseProgress & p) { seen.push_back(p); });
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "chat template borrowed from source 1; depth-aligned 4 layers onto 6; "
                         "mixed families (llama + qwen2): mismatched tensors keep the base");
    EXPECT_EQ(r.path, dir / "out.gguf");
    EXPECT_EQ(r.layers, 6);
    Model A(a), O(dir / "out.gguf");
    EXPECT_EQ(r.tensors, gguf_get_n_tensors(A.g));
    int64_t params = 0;
    for (int64_t t = 0; t < gguf_get_n_tensors(A.g); ++t) {
        // Unused dimensions have extent 1, so multiplying all four gives the element count for
        // vectors and matrices alike.
        const int64_t * ne = gguf_get_tensor_ne(A.g, t);
        params += ne[0] * ne[1] * ne[2] * ne[3];
    }
    EXPECT_EQ(r.params, params);
    EXPECT_EQ(r.bytes, read_file(dir / "out.gguf").size());
    EXPECT_GE(r.seconds, 0.0);
    EXPECT_EQ(O.names(), A.names());
    // progress: uncorking first, corked last, fractions never going back
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().stage, "Uncorking sources");
    EXPECT_EQ(seen.back().stage, "Corked");
    EXPECT_EQ(seen.back().fraction, 1.0f);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].fraction, seen[i - 1].fraction) << seen[i].stage;
    EXPECT_EQ(seen[1].stage, "Blending token_embd.weight");

    // base block 5 takes the 4-block source's block 3, block 2 its block round(3 * 2 / 5) = 1
    Model B(b);
    for (auto [out_block, src_block] : std::vector<std::pair<int, int>>{{5, 3}, {2, 1}, {0, 0}}) {
        const std::string on = "blk." + std::to_string(out_block) + ".attn_q.weight";
        const std::string sn = "blk." + std::to_string(src_block) + ".attn_q.weight";
        // The output is q8_0, so the expected values make the same round trip from floats to q8_0
        // and back; raw F16 values would not match.
        const std::vector<float> want = [&] {
            // the source's F16 values as q8_0 would store them
            std::vector<float> v = B.floats(sn), back(v.size());
            std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, int64_t(v.size())));
            // The tensor goes in as one long row. Q8_0 works on independent blocks of 32 values,
            // so this gives the same blocks as going row by row, as long as rows are whole
            // multiples of 32.
            ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, 1, int64_t(v.size()), nullptr);
            ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), back.data(), int64_t(v.size()));
            return back;
        }();
        EXPECT_EQ(O.floats(on), want) << on;
    }
}

TEST(Fuse, CopiesUnchangedTensorsAndStacks) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec_of(1, GGML_TYPE_F16, 3));
    const std::string b = make_model(dir.path(), "b.gguf", spec_of(2, GGML_TYPE_F16, 3));
    Model A(a), B(b);

    // one source, empty recipe: pick 0; F16 matrices are copied byte for byte under out f16
    FuseResult r = run_fuse({a}, "out f16", dir / "copy.gguf");
    ASSERT_TRUE(r.ok) << r.message;
    Model C(dir / "copy.gguf");
    for (const std::string & n : A.names()) EXPECT_EQ(C.data(n), A.data(n)) << n;

    // stack: non-block tensors first, then output block k = the slice's layer under its new name
    r = run_fuse({a, b}, "out f16\nstack 0:0-1 1:2 1:0", dir / "stack.gguf");
    ASSERT_TRUE(r.ok) << r.message;
    // Two layers from 0:0-1 and one each from 1:2 and 1:0, so 4 although both sources have 3; the
    // block count in the header has to follow.
    EXPECT_EQ(r.layers, 4);
    Model S(dir / "stack.gguf");
    EXPECT_EQ(gguf_get_val_u32(S.g, gguf_find_key(S.g, "llama.block_count")), 4u);
    const std::vector<std::string> names = S.names();
    EXPECT_EQ(names.front(), "token_embd.weight");
    EXPECT_EQ(names[2], "output.weight");
    EXPECT_EQ(names[3], "blk.0.attn_norm.weight");
    EXPECT_EQ(S.data("blk.1.ffn_up.weight"), A.data("blk.1.ffn_up.weight"));
    EXPECT_EQ(S.data("blk.2.ffn_up.weight"), B.data("blk.2.ffn_up.weight"));
    // Output block 3 comes from block 0 of b: position in the stack line decides the new name, not
    // the source's number.
    EXPECT_EQ(S.data("blk.3.attn_k.weight"), B.data("blk.0.attn_k.weight"));
    EXPECT_EQ(r.fallback, 0);
}

TEST(Fuse, FailuresLeaveNoFile) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec_of(1));
    const std::string b = make_model(dir.path(), "b.gguf", spec_of(2));
    write_file(dir / "text.gguf", "this is not a model\n");
    std::atomic<bool> cancelled{true};
    const std::string out = dir / "out.gguf";

    struct Case { std::vector<std::string> sources; std::string recipe, out; const std::atomic<bool> * cancel; std::string message; };
    const std::vector<Case> cases = {
        {{}, "", out, nullptr, "add at least one source model"},
        {std::vector<std::string>(9, a), "", out, nullptr, "at most 8 source models"},
        {{a, b, dir / "text.gguf"}, "", out, nullptr, "not a valid GGUF: " + dir / "text.gguf"},
        {{a, dir / "missing.gguf"}, "", out, nullptr, "not a valid GGUF: " + dir / "missing.gguf"},
        {{a, b}, "default foo", out, nullptr, "recipe line 1: unknown method 'foo' in: default foo"},
        {{a, b}, "stack 1:5", out, nullptr, "stack layer 5 out of range for source 1"},
        {{a, b}, "", dir / "no/such/folder/out.gguf", nullptr, "cannot write " + dir / "no/such/folder/out.gguf"},
        {{a, b}, "", out, &cancelled, "cancelled"},
    };
    for (const Case & c : cases) {
        FuseResult r = run_fuse(c.sources, c.recipe, c.out, 2, c.cancel);
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_EQ(r.message, c.message);
        // A failed run reports no path and no size, so a caller cannot take the requested name for
        // a finished file.
        EXPECT_EQ(r.path, "");
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_FALSE(exists(c.out)) << c.message;
        EXPECT_FALSE(exists(c.out + ".tmp")) << c.message;
    }

    // cancelled in the middle: the partial file goes, an older output under that name stays untouched
    write_file(out, "previous");
    std::atomic<bool> stop{false};
    int reports = 0;
    FuseResult r = run_fuse({a, b}, "default slerp", out, 2, &stop, [&](const FuseProgress & p) {
        // Counts only reports whose stage starts with Blending, so the opening report, Uncorking
        // sources, is left out. The third one comes when token_embd is finished, and setting stop
        // there leaves exactly one tensor counted.
        if (p.stage.rfind("Blending", 0) == 0 && ++reports == 3) stop = true;
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "cancelled");
    EXPECT_EQ(r.tensors, 1);  // token_embd: two chunks and its closing report
    EXPECT_GT(r.params, 0);
    EXPECT_EQ(read_file(out), "previous");
    EXPECT_FALSE(exists(out + ".tmp"));
}

#ifndef _WIN32  // the file-size limit and the engine programs are Linux-only here
// A write that fails part-way (here: the file-size limit, as a full disk would) is reported, never taken for a
// finished file, and leaves nothing behind.
TEST(Fuse, WriteErrorsAreReported) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec_of(1));
    const std::string out = dir / "out.gguf";
    struct sigaction ignore = {}, before = {};
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG instead, and fuse gets an error to report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &before);
    struct rlimit limit = {}, saved = {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered; the hard limit is kept, so the old value can be set again
    // without privileges.
    limit = saved;
    limit.rlim_cur = 1 << 20;  // the fixture's output is about 20 MiB
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    FuseResult r = run_fuse({a}, "out f16", out);
    // Limit and handler apply to the whole process, so both are put back before the result is
    // checked; the fixture had to be written before the limit for the same reason.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "write error (disk full?)");
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out + ".tmp"));
}


// Loads outputs into llama-server because a file can agree with its own counts and still be turned
// down by the engine. The cases include a stack with a new depth, sources of unequal depth and
// mixed tensor types.
TEST(Fuse, OutputsChatInRealServer) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec_of(1, GGML_TYPE_F16, 2));
    const std::string b = make_model(dir.path(), "b.gguf", spec_of(2, GGML_TYPE_F16, 2));
    const std::string six = make_model(dir.path(), "six.gguf", spec_of(3, GGML_TYPE_F16, 6));
    const std::string four = make_model(dir.path(), "four.gguf", spec_of(4, GGML_TYPE_F16, 4));
    tiny::ModelSpec mixed = spec_of(5, GGML_TYPE_Q8_0, 2);
    mixed.embd_type = GGML_TYPE_F16;
    mixed.overrides["blk.1.ffn_down.weight"] = GGML_TYPE_Q4_K;
    const std::string m1 = make_model(dir.path(), "m1.gguf", mixed);
    // Q4_0 appears nowhere in m1, so the type checks below can tell that keep follows the base and
    // not this source.
    const std::string m2 = make_model(dir.path(), "m2.gguf", spec_of(6, GGML_TYPE_Q4_0, 2));

    struct Case { std::string name; std::vector<std::string> sources; std::string recipe; };
    const std::vector<Case> cases = {
        {"linear-q8_0", {a, b}, "out q8_0\ndefault linear 0.6,0.4"},
        {"ties-q4_k", {a, b}, "out q4_k\ndefault ties 0.5"},
        {"stack", {a, b}, "out q8_0\nstack 0:0-1 1:0-1"},
        {"depth", {six, four}, "out q8_0\ndefault slerp 0.3>0.7"},
        {"keep", {m1, m2}, "out keep\ndefault linear"},
    };
    for (const Case & c : cases) {
        const std::string out = dir / (c.name + ".gguf");
        FuseResult r = run_fuse(c.sources, c.recipe, out);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.message;
        EXPECT_EQ(r.bytes, read_file(out).size()) << c.name;
        if (c.name == "keep") {
            Model O(out);
            EXPECT_EQ(O.type("token_embd.weight"), GGML_TYPE_F16);
            EXPECT_EQ(O.type("blk.1.ffn_down.weight"), GGML_TYPE_Q4_K);
            EXPECT_EQ(O.type("blk.0.attn_q.weight"), GGML_TYPE_Q8_0);
            // Norm vectors are F32 although the spec asks for Q8_0.
            EXPECT_EQ(O.type("blk.0.attn_norm.weight"), GGML_TYPE_F32);
        }
        expect_streamed_chat(out);
    }
}
#endif

}  // namespace

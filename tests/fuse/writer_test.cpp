// The output writer: the stored type of each tensor, the metadata a fusion writes, and the byte layout
// (every tensor at its aligned offset, the file exactly as long as reported).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "gguf.h"
#include "pipeline/fuse.h"
#include "pipeline/writer.h"
#include "testkit.h"

using namespace cuvara;
using namespace testkit;

namespace {

// Checks the output side of a fusion at two levels: output_type_for is called directly on a table
// of tensors, and whole fusions are run through fuse and then reread from disk. Meta opens a
// written file so that keys, types and offsets can be read back through the gguf API. Each fusion
// is asserted to be ok before its output is opened, because the later checks need a readable file.
OutputType out_type(ggml_type t, int32_t file_type) { return {t, false, file_type}; }
// GGML_TYPE_COUNT is not a storable type; with the flag set, the result depends on the type the
// tensor is stored in.
const OutputType kKeep = {GGML_TYPE_COUNT, true, -1};

TEST(OutputWriter, TensorTypeRules) {
    struct Case { std::string name; int32_t n_dims; int64_t ne0; ggml_type stored; OutputType out; ggml_type want; };
    const OutputType q4k = out_type(GGML_TYPE_Q4_K, 15), q8 = out_type(GGML_TYPE_Q8_0, 7), f32 = out_type(GGML_TYPE_F32, 0);
    // One-dimensional tensors become F32 even under keep. Some names override the requested type:
    // ffn_gate_inp stays in floating point, the two convolution tensors become F32, and
    // time_mix_key becomes F16 although its row of 256 would fit Q4_K. Otherwise the row length
    // must be a multiple of the type's block: 100 fits neither the 256 of Q4_K nor the 32 of Q8_0,
    // so both fall back to F16, while F32 has no such limit. Keep retains Q5_K but turns IQ2_XXS
    // into Q8_0.
    const std::vector<Case> cases = {
        {"blk.0.attn_norm.weight", 1, 4096, GGML_TYPE_F32, q4k, GGML_TYPE_F32},
        {"blk.0.attn_norm.weight", 1, 4096, GGML_TYPE_F16, kKeep, GGML_TYPE_F32},
        {"blk.0.ffn_gate_inp.weight", 2, 4096, GGML_TYPE_F16, q4k, GGML_TYPE_F16},
        {"blk.0.ffn_gate_inp.weight", 2, 4096, GGML_TYPE_F32, q4k, GGML_TYPE_F32},
        {"blk.0.ffn_gate_inp.weight", 2, 4096, GGML_TYPE_Q8_0, kKeep, GGML_TYPE_F16},
        {"blk.0.ssm_conv1d.weight", 2, 4096, GGML_TYPE_F16, q8, GGML_TYPE_F32},
        {"blk.0.shortconv.conv.weight", 2, 256, GGML_TYPE_F16, q8, GGML_TYPE_F32},
        {"blk.0.time_mix_key.weight", 2, 256, GGML_TYPE_Q4_K, q4k, GGML_TYPE_F16},
        {"blk.0.attn_q.weight", 2, 100, GGML_TYPE_F16, q4k, GGML_TYPE_F16},
        {"blk.0.attn_q.weight", 2, 100, GGML_TYPE_F16, q8, GGML_TYPE_F16},
        {"blk.0.attn_q.weight", 2, 100, GGML_TYPE_F16, f32, GGML_TYPE_F32},
        {"blk.0.attn_q.weight", 2, 4096, GGML_TYPE_F16, q4k, GGML_TYPE_Q4_K},
        {"blk.0.attn_q.weight", 2, 4096, GGML_TYPE_Q5_K, kKeep, GGML_TYPE_Q5_K},
        {"blk.0.attn_q.weight", 2, 4096, GGML_TYPE_IQ2_XXS, kKeep, GGML_TYPE_Q8_0},
        {"blk.0.attn_q.weight", 3, 256, GGML_TYPE_BF16, out_type(GGML_TYPE_BF16, 32), GGML_TYPE_BF16},
    };
    for (const Case & c : cases)
        EXPECT_EQ(output_type_for(c.name, c.n_dims, c.ne0, c.stored, c.out), c.want)
            << c.name << " " << c.ne0 << " " << ggml_type_name(c.stored);
}

// Owns the context and frees it on destruction. The readers need a file that opened, since they
// pass g on unchecked.
struct Meta {
    gguf_context * g;
    explicit Meta(const std::string & path) {
        // The first field is no_alloc: with it set and no ggml context requested, tensor data is
        // not loaded.
        gguf_init_params p = {true, nullptr};
        g = gguf_init_from_file(path.c_str(), p);
    }
    ~Meta() { if (g) gguf_free(g); }
    std::string str(const char * key) const {
        const int64_t k = gguf_find_key(g, key);
        return k < 0 ? "<missing>" : gguf_get_val_str(g, k);
    }
    // The wider return type keeps -1 for a missing key apart from every uint32 value. The key must
    // be stored as a uint32, since the gguf getter asserts the type.
    int64_t u32(const char * key) const {
        const int64_t k = gguf_find_key(g, key);
        return k < 0 ? -1 : int64_t(gguf_get_val_u32(g, k));
    }
};

TEST(OutputWriter, MetadataOfTheFusion) {
    TempDir dir;
    // The first model sits in a subfolder, so the cuvara.sources check shows that folders are left
    // out of the stored names.
    std::filesystem::create_directory(dir / "models");
    tiny::ModelSpec base;
    base.chat_template = false;
    // The base already carries a recipe, which the fusion must replace with its own text.
    base.meta.push_back({"cuvara.recipe", std::string("an older recipe")});
    tiny::ModelSpec plain = base;
    plain.seed = 2;
    plain.meta.clear();
    tiny::ModelSpec templated;
    templated.seed = 3;
    const std::string a = make_model(dir / "models", "a.gguf", base);
    const std::string b = make_model(dir.path(), "b.gguf", plain);
    const std::string c = make_model(dir.path(), "c.gguf", templated);

    // The comment, blank line and double spaces are deliberate input: the name loses its outer
    // spaces but keeps the inner pair, while cuvara.recipe must hold the whole text unchanged.
    const std::string recipe = "# a comment\nname  Sunset  Blend \n\nout q4_k\n";
    FuseResult r = fuse({a, b, c}, recipe, dir / "out.gguf", 2, nullptr, {});
    ASSERT_TRUE(r.ok) << r.message;
    // The message is filled on success too. Sources count from 0, so source 2 is c, the only one
    // with a template.
    EXPECT_EQ(r.message, "chat template borrowed from source 2");
    Meta o(dir / "out.gguf"), t(c);
    EXPECT_EQ(o.str("general.name"), "Sunset  Blend");
    EXPECT_EQ(o.u32("general.file_type"), 15);
    EXPECT_EQ(o.u32("general.quantization_version"), 2);
    EXPECT_EQ(o.u32("llama.block_count"), 2);
    EXPECT_EQ(o.str("cuvara.recipe"), recipe);
    EXPECT_EQ(o.str("cuvara.compiler"), "cuvara-fusion 1.0");
    EXPECT_EQ(o.str("tokenizer.chat_template"), t.str("tokenizer.chat_template"));
    const int64_t k = gguf_find_key(o.g, "cuvara.sources");
    ASSERT_GE(k, 0);
    ASSERT_EQ(gguf_get_arr_n(o.g, k), 3u);
    EXPECT_STREQ(gguf_get_arr_str(o.g, k, 0), "a.gguf");
    EXPECT_STREQ(gguf_get_arr_str(o.g, k, 1), "b.gguf");
    EXPECT_STREQ(gguf_get_arr_str(o.g, k, 2), "c.gguf");

    // keep leaves the base's file type (the fixture writes none: still none); stack rewrites the depth
    r = fuse({a, b}, "out keep\nstack 0:0 1:0 1:1", dir / "keep.gguf", 1, nullptr, {});
    ASSERT_TRUE(r.ok) << r.message;
    Meta kept(dir / "keep.gguf"), src(a);
    // If both files lack the key, both sides are -1 and compare equal.
    EXPECT_EQ(kept.u32("general.file_type"), src.u32("general.file_type"));
    EXPECT_EQ(kept.u32("llama.block_count"), 3);
    EXPECT_EQ(kept.str("general.name"), "Cuvara Blend");
}

TEST(OutputWriter, TensorsSitAtAlignedOffsets) {
    TempDir dir;
    tiny::ModelSpec odd;
    odd.n_embd = 96;  // rows of 96: no q4_k blocks, so matrices fall back to F16
    odd.n_ff = 160;
    odd.n_head = 3;
    odd.n_head_kv = 1;
    const std::string a = make_model(dir.path(), "a.gguf", odd);
    FuseResult r = fuse({a}, "out q4_k", dir / "out.gguf", 2, nullptr, {});
    ASSERT_TRUE(r.ok) << r.message;
    struct stat st;
    ASSERT_EQ(stat((dir / "out.gguf").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), r.bytes);
    Meta o(dir / "out.gguf");
    const size_t align = gguf_get_alignment(o.g);
    // Tracks where the next tensor must start, beginning at the data section.
    size_t end = gguf_get_data_offset(o.g);
    EXPECT_EQ(end % align, 0u);
    for (int64_t t = 0; t < gguf_get_n_tensors(o.g); ++t) {
        const size_t off = gguf_get_data_offset(o.g) + gguf_get_tensor_offset(o.g, t);
        EXPECT_EQ(off, end) << gguf_get_tensor_name(o.g, t) << " follows the previous tensor's padding";
        EXPECT_EQ(off % align, 0u);
        // Rounds the size up to the alignment: with an alignment of 32, 100 bytes take (100 + 31)
        // / 32 * 32 = 128.
        end = off + (gguf_get_tensor_size(o.g, t) + align - 1) / align * align;
        const std::string name = gguf_get_tensor_name(o.g, t);
        // Norm tensors are left out because they are one-dimensional and stored as F32.
        if (name.find("norm") == std::string::npos) {
            EXPECT_EQ(gguf_get_tensor_type(o.g, t), GGML_TYPE_F16) << name;
        }
    }
    // The reported length includes the padding after the last tensor.
    EXPECT_EQ(end, r.bytes);
}

}  // namespace

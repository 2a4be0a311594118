// Source models: opening (and refusing) files, the family and depth notes, layer alignment between models of
// different depth, name matching, and the stack plan.
#include <gtest/gtest.h>

#include "pipeline/sources.h"
#include "testkit.h"

using namespace cuvara;
using namespace testkit;

namespace {

// Writes small models to a temporary folder, opens them into a SourceList and checks what the
// pipeline derives from them: records, notes, matches and plans. The order of the open_source
// calls numbers the sources, and source 0 is the base the others are measured against. narrow
// keeps the extents equal between models that differ in depth, seed or family, so a test that
// wants a mismatch must widen a spec itself. Refusals arrive as FuseError, and their exact text is
// part of what is checked.
tiny::ModelSpec narrow(int layers, uint64_t seed, const std::string & arch = "llama") {
    tiny::ModelSpec s;
    s.arch = arch;
    s.n_layer = layers;
    s.seed = seed;
    s.n_embd = 64;
    s.n_ff = 128;
    s.n_head = 2;
    s.n_head_kv = 1;
    return s;
}

// An empty result means the open succeeded. Only FuseError is caught, so another kind of exception
// still fails the test.
std::string failure_of(SourceList & list, const std::string & path) {
    try {
        open_source(list, path);
    } catch (const FuseError & e) {
        return e.what();
    }
    return "";
}

TEST(Sources, LayerAlignmentAndNames) {
    struct Align { int64_t block, n_source, n_base, want; };
    // The expected values follow block * (n_source - 1) / (n_base - 1), rounded to the nearest
    // block. With n_base 1 that divisor is zero, so the block is capped instead: block 9 with 4
    // source layers gives min(9, 3) = 3.
    const std::vector<Align> aligns = {
        {7, 32, 32, 7},    // same depth: the block itself
        {31, 40, 32, 39},  // last onto last
        {16, 40, 32, 20},  // 39 * 16 / 31 = 20.13
        {5, 1, 32, 0},     // a one-block source serves every block
        {3, 4, 1, 3},      // a one-block base: the block, capped at the source's last
        {9, 4, 1, 3},
        {1, 3, 5, 1},      // 2 * 1 / 4 = 0.5 rounds away from zero
        {3, 3, 5, 2},      // 2 * 3 / 4 = 1.5
    };
    for (const Align & a : aligns)
        EXPECT_EQ(align_layer(a.block, a.n_source, a.n_base), a.want) << a.block << " " << a.n_source << "/" << a.n_base;

    struct Name { std::string name; int64_t block; std::string suffix; };
    // A name outside the blocks gives -1, while "blk.x.weight" gives 0 although it holds no
    // number, so 0 alone does not prove a well-formed block name. The suffix is what follows the
    // second dot, or the first if there is only one; without a dot it is the whole name.
    const std::vector<Name> names = {
        {"blk.12.attn_q.weight", 12, "attn_q.weight"},
        {"blk.0.ffn_up.weight", 0, "ffn_up.weight"},
        {"token_embd.weight", -1, "weight"},
        {"blk.x.weight", 0, "weight"},
        {"blk.-3.a", -3, "a"},
        {"blk", -1, "blk"},
        {"output", -1, "output"},
    };
    for (const Name & n : names) {
        EXPECT_EQ(block_number(n.name), n.block) << n.name;
        EXPECT_EQ(block_suffix(n.name), n.suffix) << n.name;
    }
}

TEST(Sources, RefusesFilesThatAreNotModels) {
    TempDir dir;
    const std::string good = make_model(dir.path(), "good.gguf", narrow(2, 1));
    write_file(dir / "text.gguf", "plain text\n");
    std::string bytes = read_file(good);
    write_file(dir / "cut.gguf", bytes.substr(0, bytes.size() / 2));  // header intact, tensor data cut off

    struct Case { std::string path, message; };
    // The / of TempDir binds tighter than +, so each message is the prefix followed by the full
    // path.
    const std::vector<Case> cases = {
        {dir / "text.gguf", "not a valid GGUF: " + dir / "text.gguf"},
        {dir / "missing.gguf", "not a valid GGUF: " + dir / "missing.gguf"},
        {dir / "cut.gguf", "not a valid GGUF: " + dir / "cut.gguf"},
    };
    for (const Case & c : cases) {
        // Opening the same good file twice makes two records, so the failed third open must bring
        // the size to 3.
        SourceList list;
        open_source(list, good);
        open_source(list, good);
        EXPECT_EQ(failure_of(list, c.path), c.message);
        EXPECT_EQ(list.size(), 3u) << "the failing record is kept for release";
    }

    SourceList list;
    open_source(list, good);
    const SourceModel & s = list[0];
    EXPECT_EQ(s.arch, "llama");
    EXPECT_EQ(s.n_layer, 2u);
    const int64_t t = s.tensor_index.at("blk.1.attn_k.weight");
    // GGUF tensor offsets count from the start of the data section, hence the added data_offset.
    // The explicit length matters because tensor data may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.tensor_bytes(t)), s.tensor_size(t)),
              bytes.substr(s.data_offset + gguf_get_tensor_offset(s.gguf, t), s.tensor_size(t)));
}

TEST(Sources, NotesMatchingAndStackPlan) {
    // Declared before the lists, so it is destroyed after them.
    TempDir dir;
    const std::string b32 = make_model(dir.path(), "b32.gguf", narrow(32, 1));
    const std::string s32 = make_model(dir.path(), "s32.gguf", narrow(32, 2));
    const std::string s40 = make_model(dir.path(), "s40.gguf", narrow(40, 3));
    const std::string s1 = make_model(dir.path(), "s1.gguf", narrow(1, 4));
    const std::string q32 = make_model(dir.path(), "q32.gguf", narrow(32, 5, "qwen2"));
    tiny::ModelSpec wide = narrow(32, 6);
    wide.n_ff = 256;
    const std::string w32 = make_model(dir.path(), "w32.gguf", wide);

    SourceList list;
    // This order gives b32 number 0, s40 1, s1 2, q32 3 and w32 4, which the indexes below rely
    // on.
    for (const std::string & p : {b32, s40, s1, q32, w32}) open_source(list, p);
    Recipe normal;
    std::vector<std::string> notes;
    EXPECT_EQ(check_sources(list, normal, notes), 32);
    // Depth notes come first, in source order, then the family note. w32 adds none, although its
    // feed-forward extents differ.
    EXPECT_EQ(notes, (std::vector<std::string>{"depth-aligned 40 layers onto 32", "depth-aligned 1 layers onto 32",
                                                "mixed families (llama + qwen2): mismatched tensors keep the base"}));

    auto index_in = [&](size_t source, const std::string & name) { return list[source].tensor_index.at(name); };
    const std::array<int64_t, 4> q_ne = list[0].tensor_ne(index_in(0, "blk.16.attn_q.weight"));
    // Tensor indexes belong to one file, so each source is looked up by its own aligned name: 39 *
    // 16 / 31 rounds to block 20 in source 1, and the one-block source 2 gives block 0. The qwen2
    // source takes part because name and extents agree.
    MatchResult m = match_sources(list, "blk.16.attn_q.weight", 16, q_ne);
    EXPECT_EQ(m.source_tensor, (std::vector<int64_t>{index_in(0, "blk.16.attn_q.weight"), index_in(1, "blk.20.attn_q.weight"),
                                                     index_in(2, "blk.0.attn_q.weight"), index_in(3, "blk.16.attn_q.weight"),
                                                     index_in(4, "blk.16.attn_q.weight")}));
    EXPECT_FALSE(m.fallback);
    // The last base block meets the last block of source 1: 39 * 31 / 31 = 39. One source dropping
    // out is enough to set fallback, even though source 1 still matches.
    const std::array<int64_t, 4> up_ne = list[0].tensor_ne(index_in(0, "blk.31.ffn_up.weight"));
    m = match_sources(list, "blk.31.ffn_up.weight", 31, up_ne);
    EXPECT_EQ(m.source_tensor[1], index_in(1, "blk.39.ffn_up.weight"));
    EXPECT_EQ(m.source_tensor[4], -1) << "other extents do not take part";
    EXPECT_TRUE(m.fallback);

    // stack mode: no depth note; output block 20 is source 1's block 12
    SourceList pair;
    open_source(pair, b32);
    open_source(pair, s32);
    Recipe stack;
    // Output blocks are numbered by position in the stack: 0 to 15 come from source 0, and 16 to
    // 31 from layers 8 to 23 of source 1. Block 20 is the entry at 20 - 16 = 4 in the second run,
    // so layer 8 + 4 = 12.
    for (int l = 0; l <= 15; ++l) stack.stack.push_back({0, l});
    for (int l = 8; l <= 23; ++l) stack.stack.push_back({1, l});
    // The vector still holds the three notes of the first check.
    notes.clear();
    EXPECT_EQ(check_sources(pair, stack, notes), 32);
    EXPECT_TRUE(notes.empty());
    std::vector<PlannedTensor> plan = plan_stack(pair, stack);
    EXPECT_EQ(plan[0].name, "token_embd.weight");
    // A tensor outside the blocks belongs to no stack entry, so its source is -1.
    EXPECT_EQ(plan[0].source, -1);
    EXPECT_EQ(plan[2].name, "output.weight");
    // Without this flag a plan lacking the tensor would pass, since the loop would skip every
    // entry.
    bool found = false;
    for (const PlannedTensor & p : plan) {
        if (p.name != "blk.20.ffn_down.weight") continue;
        found = true;
        EXPECT_EQ(p.source, 1);
        EXPECT_EQ(p.block, 20);
        EXPECT_EQ(p.source_tensor[1], pair[1].tensor_index.at("blk.12.ffn_down.weight"));
        // source_tensor has a slot for each source, and -1 marks one that supplies nothing.
        EXPECT_EQ(p.source_tensor[0], -1);
        EXPECT_FALSE(p.fallback);
    }
    EXPECT_TRUE(found);

    // a deeper stack source: its layer 39 takes base block 31 as template; layer 40 does not exist
    SourceList deep;
    open_source(deep, b32);
    open_source(deep, s40);
    Recipe last;
    last.stack = {{1, 39}};
    notes.clear();
    // In stack mode the returned depth is the number of stack entries, not the depth of the base.
    EXPECT_EQ(check_sources(deep, last, notes), 1);
    plan = plan_stack(deep, last);
    // The size is asserted because plan[3], the first block tensor, is read next. Its name carries
    // the output block 0, while its data comes from layer 39.
    ASSERT_EQ(plan.size(), 3u + 9u);  // 3 outside the blocks, 9 per block
    EXPECT_EQ(plan[3].name, "blk.0.attn_norm.weight");
    EXPECT_EQ(plan[3].source_tensor[1], deep[1].tensor_index.at("blk.39.attn_norm.weight"));
    last.stack = {{1, 40}};
    try {
        check_sources(deep, last, notes);
        ADD_FAILURE() << "layer 40 accepted";
    } catch (const FuseError & e) {
        EXPECT_STREQ(e.what(), "stack layer 40 out of range for source 1");
    }

    // a stack slice whose tensor has other extents falls back to the base's template tensor
    SourceList mixed;
    open_source(mixed, b32);
    open_source(mixed, w32);
    Recipe one;
    one.stack = {{1, 3}};
    // w32 has n_ff 256 against 128 in the base, so its ffn_up cannot fill the base's template.
    // Both models have 32 layers, so layer 3 aligns with base block 3.
    plan = plan_stack(mixed, one);
    for (const PlannedTensor & p : plan) {
        if (p.name != "blk.0.ffn_up.weight") continue;
        EXPECT_TRUE(p.fallback);
        EXPECT_EQ(p.source, 0);
        EXPECT_EQ(p.source_tensor[0], mixed[0].tensor_index.at("blk.3.ffn_up.weight"));
    }
}

TEST(Sources, StackRefusesPerLayerMetadata) {
    TempDir dir;
    tiny::ModelSpec s = narrow(3, 1);
    // The array has one entry for each of the 3 blocks. A stack of one layer would leave it longer
    // than the new block count, which is why only the stacked recipe is refused.
    s.meta.push_back({"llama.per_layer_note", std::vector<std::string>{"a", "b", "c"}});
    s.meta.push_back({"other.per_layer_note", std::vector<std::string>{"a", "b", "c"}});
    SourceList list;
    open_source(list, make_model(dir.path(), "a.gguf", s));
    Recipe r;
    std::vector<std::string> notes;
    EXPECT_EQ(check_sources(list, r, notes), 3) << "normal mode does not care";
    r.stack = {{0, 0}};
    try {
        check_sources(list, r, notes);
        ADD_FAILURE() << "stack accepted";
    } catch (const FuseError & e) {
        EXPECT_STREQ(e.what(), "stack not supported: per-layer metadata llama.per_layer_note");
    }
}

}  // namespace

// Source models: GGUF metadata through ggml's reader, tensor bytes through a read-only mapping of the whole
// file, and the checks and name matching between the base and the other sources. Reads untrusted files:
// every key is type-checked before it is read and every tensor's bytes are checked to lie inside the file.
#include "sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cuvara {

// Loads models for fusion and decides which source tensors feed each output tensor. Loading goes
// through open_source, which fills a SourceModel with its metadata handle, mapping, family, depth
// and name-to-index table. The checks and matching then work from those fields alone, with source
// 0 as the base that defines names and shapes. Ordinary fusion pairs tensors one by one through
// match_sources, while stack mode gets its whole tensor list from plan_stack, which relies on
// check_sources having checked the slice layers first.
SourceModel::~SourceModel() {
    if (gguf) gguf_free(gguf);
}

// Dimensions a tensor does not use are 1 in ggml, so whole arrays can be compared to test for
// equal shape.
std::array<int64_t, 4> SourceModel::tensor_ne(int64_t t) const {
    const int64_t * ne = gguf_get_tensor_ne(gguf, t);
    return {ne[0], ne[1], ne[2], ne[3]};
}

void SourceModel::release(int64_t t, size_t from, size_t to) const {
    // GGUF stores tensor offsets relative to the data section, so data_offset turns them into file
    // positions. The range from..to is passed on without clamping to the tensor.
    const size_t start = data_offset + gguf_get_tensor_offset(gguf, t);
    file.release(start + from, start + to);
}

void SourceModel::prefault(int64_t t, size_t from, size_t to) const {
    const size_t start = data_offset + gguf_get_tensor_offset(gguf, t);
    file.prefault(start + from, start + to);
}

namespace {

// An integer key of any width, or `fallback` when missing, not an integer or outside 0..2^32-1.
uint32_t read_u32(const gguf_context * g, const std::string & key, uint32_t fallback) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) return fallback;
    // Stays -1 for a type that is not an integer, which the final range test turns into the
    // fallback.
    int64_t v = -1;
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT8: v = gguf_get_val_u8(g, id); break;
        case GGUF_TYPE_UINT16: v = gguf_get_val_u16(g, id); break;
        case GGUF_TYPE_UINT32: v = gguf_get_val_u32(g, id); break;
        case GGUF_TYPE_INT8: v = gguf_get_val_i8(g, id); break;
        case GGUF_TYPE_INT16: v = gguf_get_val_i16(g, id); break;
        case GGUF_TYPE_INT32: v = gguf_get_val_i32(g, id); break;
        case GGUF_TYPE_UINT64: {
            uint64_t u = gguf_get_val_u64(g, id);
            // Tested while still unsigned, because a value above INT64_MAX would not survive the
            // conversion to int64_t.
            v = u > 0xffffffffull ? -1 : int64_t(u);
            break;
        }
        case GGUF_TYPE_INT64: v = gguf_get_val_i64(g, id); break;
        default: break;
    }
    return (v < 0 || v > 0xffffffffll) ? fallback : uint32_t(v);
}

std::string read_str(const gguf_context * g, const char * key, const std::string & fallback) {
    const int64_t id = gguf_find_key(g, key);
    // The type test must come before the read: ggml asserts on a mismatched type, which would end
    // the process instead of giving the fallback.
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return fallback;
    return gguf_get_val_str(g, id);
}

// Halves move away from zero, so 2.5 gives 3, whatever the floating-point rounding mode is.
int64_t round_half_away(double x) { return int64_t(std::round(x)); }

}  // namespace

void open_source(SourceList & sources, const std::string & path) {
    sources.items().push_back(std::make_unique<SourceModel>());
    SourceModel & s = *sources.items().back();
    s.path = path;

    // no_alloc is true and no ggml context is requested, so only metadata is parsed here; tensor
    // bytes come from the mapping opened next.
    gguf_init_params params = {true, nullptr};
    s.gguf = gguf_init_from_file(path.c_str(), params);
    if (!s.gguf) throw FuseError("not a valid GGUF: " + path);

    switch (s.file.open(path)) {
        case os::MappedFile::Opened::ok: break;
        case os::MappedFile::Opened::cannot_open: throw FuseError("cannot open " + path);
        case os::MappedFile::Opened::cannot_map: throw FuseError("mmap failed for " + path);
    }
    s.view = s.file.data();
    s.view_size = s.file.size();

    s.data_offset = gguf_get_data_offset(s.gguf);
    s.arch = read_str(s.gguf, "general.architecture", "unknown");
    // The key is built from the architecture, so arch has to be read first. A missing count leaves
    // the depth at 0.
    s.n_layer = read_u32(s.gguf, s.arch + ".block_count", 0);

    // the reader checks the tensor table against itself, not against the file: a truncated or forged file
    // would send the copy and decode steps past the end of the mapping
    const int64_t n = gguf_get_n_tensors(s.gguf);
    for (int64_t t = 0; t < n; ++t) {
        const size_t off = gguf_get_tensor_offset(s.gguf, t), size = gguf_get_tensor_size(s.gguf, t);
        // Each subtraction is guarded by the test before it, so the unsigned values cannot wrap as
        // a sum of forged offsets could. With a 1000-byte file, data at 200 and a tensor at offset
        // 700, 100 bytes remain, so a size of 101 is refused.
        if (s.data_offset > s.view_size || off > s.view_size - s.data_offset ||
            size > s.view_size - s.data_offset - off)
            throw FuseError("not a valid GGUF: " + path);
        s.tensor_index[gguf_get_tensor_name(s.gguf, t)] = t;
    }
}

int32_t check_sources(const SourceList & sources, const Recipe & recipe, std::vector<std::string> & notes) {
    const SourceModel & base = sources[0];
    const bool stack = !recipe.stack.empty();
    for (size_t i = 1; i < sources.size(); ++i) {
        const SourceModel & s = sources[i];
        if (s.arch != base.arch) {
            notes.push_back("mixed families (" + base.arch + " + " + s.arch + "): mismatched tensors keep the base");
            // A different family already explains mismatches, so no depth note is added for this
            // source.
            continue;
        }
        if (!stack && s.n_layer != base.n_layer)
            notes.push_back("depth-aligned " + std::to_string(s.n_layer) + " layers onto " + std::to_string(base.n_layer));
    }
    // Outside stack mode the output keeps the base's depth, whatever the other sources have.
    if (!stack) return int32_t(base.n_layer);

    for (const StackSlice & slice : recipe.stack) {
        if (slice.layer < 0 || int64_t(slice.layer) >= int64_t(sources[size_t(slice.source)].n_layer))
            throw FuseError("stack layer " + std::to_string(slice.layer) + " out of range for source " +
                            std::to_string(slice.source));
    }
    const std::string prefix = base.arch + ".";
    const int64_t n_kv = gguf_get_n_kv(base.gguf);
    for (int64_t k = 0; k < n_kv; ++k) {
        if (gguf_get_kv_type(base.gguf, k) != GGUF_TYPE_ARRAY) continue;
        const std::string key = gguf_get_key(base.gguf, k);
        // The output takes over the base's metadata but gets the stack's own block count, so an
        // array with one entry per base block would no longer fit. Only arrays under the
        // architecture's prefix count; a tokenizer array of the same length passes.
        if (gguf_get_arr_n(base.gguf, k) == base.n_layer && key.compare(0, prefix.size(), prefix) == 0)
            throw FuseError("stack not supported: per-layer metadata " + key);
    }
    return int32_t(recipe.stack.size());
}

// Scales linearly so that first and last blocks line up. With 24 source and 32 base blocks, block
// 10 gives 23 * 10 / 31 = 7.42, so 7, and block 31 gives 23.
int64_t align_layer(int64_t block, int64_t n_source, int64_t n_base) {
    if (n_source == n_base) return block;
    // Keeps n_base - 1 from being a zero divisor. A source with fewer than two blocks answers 0;
    // otherwise the block is capped at the source's last one.
    if (n_base < 2 || n_source < 2) return n_source < 2 ? 0 : std::min(block, n_source - 1);
    return round_half_away(double(n_source - 1) * double(block) / double(n_base - 1));
}

int64_t block_number(const std::string & name) {
    if (name.compare(0, 4, "blk.") != 0) return -1;
    // an optional sign and the digits that follow; no digits read as 0
    size_t i = 4;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
    int64_t v = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        if (v > (INT64_MAX - 9) / 10) break;  // absurd block numbers stop growing instead of overflowing
        v = v * 10 + (name[i] - '0');
    }
    return negative ? -v : v;
}

std::string block_suffix(const std::string & name) {
    if (name.size() < 4) return name;
    const size_t dot = name.find('.', 4);
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

MatchResult match_sources(const SourceList & sources, const std::string & name, int64_t block,
                          const std::array<int64_t, 4> & ne) {
    MatchResult r;
    const SourceModel & base = sources[0];
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceModel & s = sources[i];
        std::string lookup = name;
        // Only a source of another depth needs a rewritten name, so the base is always looked up
        // under its own.
        if (block >= 0 && s.n_layer != base.n_layer)
            lookup = "blk." + std::to_string(align_layer(block, s.n_layer, base.n_layer)) + "." + block_suffix(name);
        int64_t found = -1;
        auto it = s.tensor_index.find(lookup);
        // Name and all four dimensions must agree. The stored type is not compared, so sources may
        // differ in quantisation.
        if (it != s.tensor_index.end() && s.tensor_ne(it->second) == ne) found = it->second;
        r.source_tensor.push_back(found);
        if (found < 0 && i >= 1) r.fallback = true;
    }
    return r;
}

std::vector<PlannedTensor> plan_stack(const SourceList & sources, const Recipe & recipe) {
    std::vector<PlannedTensor> out;
    const SourceModel & base = sources[0];
    const int64_t n_tensors = gguf_get_n_tensors(base.gguf);
    std::vector<std::string> names;
    for (int64_t t = 0; t < n_tensors; ++t) names.push_back(gguf_get_tensor_name(base.gguf, t));

    for (int64_t t = 0; t < n_tensors; ++t) {
        // Numbered blocks are left to the second pass, which renames them by stack position.
        if (names[t].compare(0, 4, "blk.") == 0 && block_number(names[t]) >= 0) continue;
        MatchResult m = match_sources(sources, names[t], -1, base.tensor_ne(t));
        out.push_back({names[t], -1, std::move(m.source_tensor), -1, m.fallback});
    }

    const int64_t n_base = base.n_layer;
    for (size_t k = 0; k < recipe.stack.size(); ++k) {
        const StackSlice & slice = recipe.stack[k];
        const SourceModel & src = sources[size_t(slice.source)];
        const int64_t n_src = src.n_layer, layer = slice.layer;
        // The base block whose tensor list serves as the template for this slice. For another
        // source it is align_layer's scaling in reverse: layer 7 of 24 onto 32 base blocks gives
        // 31 * 7 / 23 = 9.43, so 9.
        int64_t tmpl = layer;
        if (slice.source != 0) {
            if (n_base == n_src || n_base < 2 || n_src < 2) tmpl = n_base < 2 ? 0 : std::min(layer, n_base - 1);
            else tmpl = round_half_away(double(n_base - 1) * double(layer) / double(n_src - 1));
        }
        // The closing dot keeps block 1 from also matching blocks 10 to 19.
        const std::string prefix = "blk." + std::to_string(tmpl) + ".";
        for (int64_t t = 0; t < n_tensors; ++t) {
            if (names[t].compare(0, prefix.size(), prefix) != 0) continue;
            const std::string suffix = block_suffix(names[t]);
            PlannedTensor p;
            p.name = "blk." + std::to_string(k) + "." + suffix;
            p.block = int64_t(k);
            p.source_tensor.assign(sources.size(), -1);
            auto it = src.tensor_index.find("blk." + std::to_string(layer) + "." + suffix);
            // The template decides which tensors the block has; a source tensor without a
            // counterpart there is not planned.
            if (it != src.tensor_index.end() && src.tensor_ne(it->second) == base.tensor_ne(t)) {
                p.source = slice.source;
                p.source_tensor[size_t(slice.source)] = it->second;
            } else {
                // The template's own tensor stands in, so the output block still has every tensor
                // the base block has.
                p.source = 0;
                p.source_tensor[0] = t;
                p.fallback = true;
            }
            out.push_back(std::move(p));
        }
    }
    return out;
}

}  // namespace cuvara

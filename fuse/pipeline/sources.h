// Source models of a fusion: opening and mapping the GGUF files read-only, the family and depth checks, the
// mapping of base blocks onto sources of another depth, name matching, and the stack-mode plan. Never copies
// tensor bytes out of a source and never writes to one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuse_os.h"
#include "gguf.h"
#include "pipeline/recipe.h"

namespace cuvara {

struct SourceModel {
    std::string path;
    gguf_context * gguf = nullptr;       // metadata only: no tensor data allocated or loaded
    const uint8_t * view = nullptr;      // the whole file, mapped read-only
    size_t view_size = 0;
    size_t data_offset = 0;
    std::string arch = "unknown";
    uint32_t n_layer = 0;
    std::map<std::string, int64_t> tensor_index;
    os::MappedFile file;                 // owns the mapping that view points into

    SourceModel() = default;
    SourceModel(const SourceModel &) = delete;
    SourceModel & operator=(const SourceModel &) = delete;
    ~SourceModel();  // frees the metadata; the mapping goes with `file`

    const uint8_t * tensor_bytes(int64_t t) const { return view + data_offset + gguf_get_tensor_offset(gguf, t); }
    size_t tensor_size(int64_t t) const { return gguf_get_tensor_size(gguf, t); }
    ggml_type tensor_type(int64_t t) const { return gguf_get_tensor_type(gguf, t); }
    std::array<int64_t, 4> tensor_ne(int64_t t) const;
    // Lets the pages of tensor t leave this process's memory (they stay in the page cache and come back on the
    // next read): a fusion walks the tensors once, so it never holds a whole source resident.
    void release(int64_t t) const { release(t, 0, tensor_size(t)); }
    // Maps the pages of tensor t in one call, so that copying it does not stop at every page (a hint: a kernel
    // without the call simply faults them in on the way).
    void prefault(int64_t t, size_t from, size_t to) const;  // bytes [from, to) of the tensor
    void release(int64_t t, size_t from, size_t to) const;  // bytes [from, to) of the tensor
};

// Sources in order, base first; released in reverse order when the list goes.
class SourceList {
public:
    ~SourceList() { while (!items_.empty()) items_.pop_back(); }
    std::vector<std::unique_ptr<SourceModel>> & items() { return items_; }
    const std::vector<std::unique_ptr<SourceModel>> & items() const { return items_; }
    size_t size() const { return items_.size(); }
    SourceModel & operator[](size_t i) { return *items_[i]; }
    const SourceModel & operator[](size_t i) const { return *items_[i]; }
private:
    std::vector<std::unique_ptr<SourceModel>> items_;
};

// Appends one record to the list (first, so it is released on failure), then reads, opens and maps the file.
void open_source(SourceList & sources, const std::string & path);

// Adds the family and depth notes, checks stack mode; gives n_layers_out.
int32_t check_sources(const SourceList & sources, const Recipe & recipe, std::vector<std::string> & notes);

// Block of a source with n_source blocks that stands for block `block` of a base with n_base blocks.
int64_t align_layer(int64_t block, int64_t n_source, int64_t n_base);

// Block number of a tensor name ("blk.12.attn_q.weight" -> 12), -1 outside the blocks.
int64_t block_number(const std::string & name);
// Text after the first "." at or after the fifth character ("attn_q.weight"); the name itself when none.
std::string block_suffix(const std::string & name);

struct MatchResult {
    std::vector<int64_t> source_tensor;  // one per source: tensor index or -1
    bool fallback = false;
};
MatchResult match_sources(const SourceList & sources, const std::string & name, int64_t block,
                          const std::array<int64_t, 4> & ne);

struct PlannedTensor {
    std::string name;                    // output name
    int64_t block = -1;                  // output block
    std::vector<int64_t> source_tensor;  // for stack tensors only the entry of `source` is set
    int32_t source = -1;                 // the stack tensor's one source; -1 for a normal tensor
    bool fallback = false;
};
std::vector<PlannedTensor> plan_stack(const SourceList & sources, const Recipe & recipe);

}  // namespace cuvara

// The output GGUF: its metadata (the base's keys plus the fusion's own), its tensor list with each tensor's
// stored type, and the file itself, written through an 8 MiB buffer under a ".tmp" name and renamed over the
// output path only once complete. A failed or abandoned write must never leave a file behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "pipeline/plan.h"
#include "pipeline/recipe.h"
#include "pipeline/sources.h"

namespace cuvara {

// The type a tensor is stored in, from its output name, extents and the stored type S of the tensor it is
// planned from.
ggml_type output_type_for(const std::string & name, int32_t n_dims, int64_t ne0, ggml_type stored,
                          const OutputType & output);

class OutputWriter {
public:
    OutputWriter() = default;
    ~OutputWriter();  // discards an unfinished file, frees the contexts
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter & operator=(const OutputWriter &) = delete;

    void build_metadata(const SourceList & sources, const Recipe & recipe, const std::string & recipe_text,
                        int32_t n_layers_out, std::vector<std::string> & notes);
    void add_tensor_infos(const std::vector<TensorJob> & jobs);
    void open_output(const std::string & out);  // "cannot write " + out
    void write_metadata();
    void write(const void * data, size_t size);
    // Appends bytes [offset, offset + size) of the source file, copied inside the kernel. Returns how many
    // bytes it copied; the caller writes any rest itself (a file system or an OS that cannot copy between the
    // two files).
    size_t copy_file_bytes(const os::MappedFile & src, uint64_t offset, size_t size);
    void pad_tensor(size_t size);
    void finish_output();                       // flush, check, close, rename into place
    void discard_output();                      // close and delete the unfinished file

    uint64_t bytes_written() const { return bytes_; }
    size_t alignment() const;
    const gguf_context * context() const { return gguf_; }

private:
    gguf_context * gguf_ = nullptr;
    ggml_context * tensors_ = nullptr;
    FILE * file_ = nullptr;
    std::string out_, tmp_;
    bool open_ = false;  // the ".tmp" file exists and is ours to delete
    uint64_t bytes_ = 0;
};

}  // namespace cuvara

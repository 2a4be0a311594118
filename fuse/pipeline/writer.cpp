// Output writer: the output GGUF's metadata and tensor table (serialised by ggml), the per-tensor type rules,
// and the file, written to "<out>.tmp" through the calling thread's 8 MiB buffer and renamed over the output
// path only when complete. Nothing here decides tensor values, and no failure may leave either file behind.
#include "writer.h"

#include <array>
#include <cstring>
#include <memory>

#include "fuse_os.h"
#include "kernels/codec.h"

namespace cuvara {
namespace {

constexpr size_t kStreamBuffer = 8u << 20;  // bytes

// Made the first time a thread writes an output file, kept for the thread's lifetime.
char * thread_stream_buffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kStreamBuffer]);
    return buffer.get();
}

bool contains(const std::string & name, const char * text) { return name.find(text) != std::string::npos; }

// Tensors kept in F32 (or F16 when stored in a lower precision) whatever the output type: small recurrent,
// convolution and routing weights that quantise badly.
constexpr std::array<const char *, 2> kAlwaysF32 = {"ssm_conv1d", "shortconv.conv.weight"};
constexpr std::array<const char *, 5> kHighPrecision = {"ffn_gate_inp.weight", "altup", "laurel",
                                                         "per_layer_model_proj", "time_mix_"};

// The file's name without its folders. On Windows a backslash separates folders as "/" does (a blend shared
// from there must not carry its maker's folder names); elsewhere a backslash is an ordinary character.
std::string base_name(const std::string & path) {
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ggml_type output_type_for(const std::string & name, int32_t n_dims, int64_t ne0, ggml_type stored,
                          const OutputType & output) {
    if (n_dims < 2) return GGML_TYPE_F32;
    for (const char * text : kAlwaysF32)
        if (contains(name, text)) return GGML_TYPE_F32;
    for (const char * text : kHighPrecision)
        if (contains(name, text)) return stored == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_type t = output.keep ? stored : output.tensor_type;
    if (output.keep && ggml_quantize_requires_imatrix(t)) t = GGML_TYPE_Q8_0;
    if (ne0 % ggml_blck_size(t) != 0) return GGML_TYPE_F16;
    return t;
}

OutputWriter::~OutputWriter() {
    discard_output();
    if (tensors_) ggml_free(tensors_);
    if (gguf_) gguf_free(gguf_);
}

size_t OutputWriter::alignment() const { return gguf_get_alignment(gguf_); }

void OutputWriter::build_metadata(const SourceList & sources, const Recipe & recipe, const std::string & recipe_text,
                                  int32_t n_layers_out, std::vector<std::string> & notes) {
    const SourceModel & base = sources[0];
    gguf_ = gguf_init_empty();
    gguf_set_kv(gguf_, base.gguf);
    // ggml lays the data section out with its own alignment whatever this key says; a copied value that
    // differs would make readers look for every tensor at the wrong offset
    gguf_remove_key(gguf_, "general.alignment");

    if (gguf_find_key(gguf_, "tokenizer.chat_template") < 0 && sources.size() >= 2) {
        for (size_t i = 1; i < sources.size(); ++i) {
            const SourceModel & s = sources[i];
            const int64_t id = gguf_find_key(s.gguf, "tokenizer.chat_template");
            if (id < 0 || gguf_get_kv_type(s.gguf, id) != GGUF_TYPE_STRING || s.arch != base.arch) continue;
            gguf_set_val_str(gguf_, "tokenizer.chat_template", gguf_get_val_str(s.gguf, id));
            notes.push_back("chat template borrowed from source " + std::to_string(i));
            break;
        }
    }

    gguf_set_val_str(gguf_, "general.name", recipe.name.c_str());
    if (recipe.output.file_type >= 0) gguf_set_val_u32(gguf_, "general.file_type", uint32_t(recipe.output.file_type));
    gguf_set_val_u32(gguf_, "general.quantization_version", 2);
    if (!recipe.stack.empty()) gguf_set_val_u32(gguf_, (base.arch + ".block_count").c_str(), uint32_t(n_layers_out));
    gguf_set_val_str(gguf_, "cuvara.recipe", recipe_text.c_str());
    gguf_set_val_str(gguf_, "cuvara.compiler", "cuvara-fusion 1.0");
    std::vector<std::string> names;
    for (size_t i = 0; i < sources.size(); ++i) names.push_back(base_name(sources[i].path));
    std::vector<const char *> ptrs;
    for (const std::string & n : names) ptrs.push_back(n.c_str());
    gguf_set_arr_str(gguf_, "cuvara.sources", ptrs.data(), ptrs.size());
}

void OutputWriter::add_tensor_infos(const std::vector<TensorJob> & jobs) {
    ggml_init_params params = {ggml_tensor_overhead() * jobs.size() + 1024, nullptr, true};
    tensors_ = ggml_init(params);
    if (!tensors_) throw FuseError("out of memory");
    for (const TensorJob & job : jobs) {
        // ggml would cut a longer name and then refuse the duplicate it may make
        if (job.name.size() >= GGML_MAX_NAME) throw FuseError("tensor name too long: " + job.name);
        ggml_tensor * t = ggml_new_tensor(tensors_, job.out_type, job.n_dims, job.ne.data());
        ggml_set_name(t, job.name.c_str());
        gguf_add_tensor(gguf_, t);
    }
}

void OutputWriter::open_output(const std::string & out) {
    out_ = out;
    tmp_ = out + ".tmp";
    file_ = os::open_file(tmp_, "wb");
    if (!file_) throw FuseError("cannot write " + out);
    open_ = true;
    std::setvbuf(file_, thread_stream_buffer(), _IOFBF, kStreamBuffer);
}

void OutputWriter::write_metadata() {
    const size_t size = gguf_get_meta_size(gguf_);
    std::vector<uint8_t> meta(size, 0);
    gguf_get_meta_data(gguf_, meta.data());
    write(meta.data(), meta.size());
}

void OutputWriter::write(const void * data, size_t size) {
    // individual writes are not checked: the stream's error indicator is read once at the end
    if (size > 0) std::fwrite(data, 1, size, file_);
    bytes_ += size;
}

size_t OutputWriter::copy_file_bytes(const os::MappedFile & src, uint64_t offset, size_t size) {
    const size_t done = src.copy_to(file_, offset, size);
    bytes_ += done;
    return done;
}

void OutputWriter::pad_tensor(size_t size) {
    static const uint8_t zeros[64] = {};
    const size_t a = alignment();
    size_t pad = (size + a - 1) / a * a - size;
    while (pad > 0) {
        const size_t n = pad < sizeof zeros ? pad : sizeof zeros;
        write(zeros, n);
        pad -= n;
    }
}

void OutputWriter::finish_output() {
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    // the data must be on the disk before the final name says the file is complete, or a power cut could
    // leave a renamed but hollow model behind
    const bool synced = flushed && os::flush_to_disk(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!synced || !closed) throw FuseError("write error (disk full?)");
    if (!os::replace_file(tmp_, out_)) throw FuseError("cannot write " + out_);
    open_ = false;
}

void OutputWriter::discard_output() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (open_) {
        os::remove_file(tmp_);
        open_ = false;
    }
}

}  // namespace cuvara

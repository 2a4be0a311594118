// Fusion execution: sources and a recipe in, one output GGUF out. Opens, parses, checks and plans, then makes
// the tensors in order: copied straight from a mapping when no conversion is needed, otherwise decoded, merged
// and encoded chunk by chunk on worker threads. The one catch of the pipeline: no failure escapes `fuse`.
#include "fuse.h"

#include <algorithm>
#include <chrono>

#include "fuse_os.h"

#include "kernels/codec.h"
#include "kernels/merge.h"
#include "pipeline/plan.h"
#include "pipeline/recipe.h"
#include "pipeline/sources.h"
#include "pipeline/writer.h"

namespace cuvara {
namespace {

// Sets how many rows a chunk holds: at 4096 floats per row a chunk has 1024 rows and a pass 16. A
// row longer than the limit still goes through whole, one row at a time.
constexpr int64_t kChunkElements = 4194304;  // floats per participant buffer (16 MiB)
constexpr int64_t kPassElements = 65536;     // floats per participant decoded and merged in one pass (256 KiB)
constexpr size_t kMaxSources = 8;
constexpr size_t kCopyPiece = 8u << 20;      // bytes of a copied tensor mapped in at a time

bool uses_weights(MergeMethod m) {
    switch (m) {
        case METHOD_LINEAR: case METHOD_TIES: case METHOD_DARE: case METHOD_TASK: case METHOD_BREADCRUMBS:
        case METHOD_DELLA: return true;
        default: return false;
    }
}

// Everything one fusion call holds; released in reverse order of declaration on every way out.
struct Fusion {
    const std::atomic<bool> * cancel = nullptr;
    const ProgressFn * progress = nullptr;
    int32_t threads = 1;
    SourceList sources;
    OutputWriter writer;
    // Both count stored source bytes rather than output bytes. total_bytes must be complete before
    // the first tensor runs, because done_fraction divides by it.
    uint64_t bytes_done = 0, total_bytes = 0;
    // Indexed by source number, not by position among a tensor's participants, and kept between
    // tensors so that the memory is reused.
    std::vector<std::vector<float>> buffers;  // decoded rows, one per source
    std::vector<float> merged;
    std::vector<uint8_t> out_bytes;

    void report(float fraction, const std::string & stage) const {
        if (*progress) (*progress)(FuseProgress{fraction, stage});
    }
    float done_fraction(float when_empty) const {
        return total_bytes == 0 ? when_empty : float(double(bytes_done) / double(total_bytes));
    }
    void check_cancel() const {
        if (cancel && cancel->load()) throw FuseError("cancelled");
    }
    void run(const TensorJob & job, uint64_t recipe_seed);
};

// Produces one tensor in three stages: find the sources that hold it, decide whether the result is
// simply one source's tensor, then either copy those stored bytes or decode, merge and encode in
// chunks. Both ways append to the writer, so jobs must run in the order in which their infos were
// added.
void Fusion::run(const TensorJob & job, uint64_t recipe_seed) {
    check_cancel();
    const int64_t ne0 = job.ne[0];
    const int64_t rows = job.ne[1] * job.ne[2] * job.ne[3];
    const size_t out_row = ggml_row_size(job.out_type, ne0);

    std::vector<size_t> participants;  // source numbers, in source order
    if (job.stack_source >= 0) {
        participants.push_back(size_t(job.stack_source));
    } else {
        for (size_t i = 0; i < job.source_tensor.size(); ++i)
            if (job.source_tensor[i] >= 0) participants.push_back(i);
        // The merge kernels take participant 0 as the base, so a tensor that is not stacked cannot
        // go on without source 0.
        if (participants.empty() || participants[0] != 0) throw FuseError("base is missing tensor " + job.name);
    }

    MergeRule rule = job.rule;
    int64_t copy = -1;
    if (job.stack_source >= 0) {
        copy = job.stack_source;
    } else {
        // Weights are written per source, but the kernels want one per participant. With weights
        // 0.5,0.3,0.2 and source 1 lacking the tensor, participants 0 and 2 get 0.5 and 0.2; they
        // are not rescaled here. A source past the end of the list counts 0 for linear and 1 for
        // the other methods, and an empty list stays empty.
        if (uses_weights(rule.method) && !rule.weights.empty()) {
            const float missing = rule.method == METHOD_LINEAR ? 0.0f : 1.0f;
            std::vector<float> w;
            for (size_t s : participants) w.push_back(s < job.rule.weights.size() ? job.rule.weights[s] : missing);
            rule.weights = std::move(w);
        }
        // Cases where there is nothing to merge: too few sources hold the tensor for the method,
        // so the base is taken; pick names one source, with the base standing in when that source
        // lacks the tensor; or the base is alone.
        if (participants.size() < size_t(kMethods[size_t(rule.method)].min_sources)) copy = 0;
        else if (rule.method == METHOD_PICK)
            copy = std::find(participants.begin(), participants.end(), size_t(std::max(rule.pick, 0))) != participants.end()
                       ? rule.pick : 0;
        else if (participants.size() == 1) copy = int64_t(participants[0]);
    }

    if (copy >= 0) {
        const SourceModel & src = sources[size_t(copy)];
        const int64_t t = job.source_tensor[size_t(copy)];
        if (src.tensor_type(t) == job.out_type) {
            // inside the kernel from the source file where the file system allows it; otherwise straight from the
            // mapping into the stream, a piece at a time so that only one piece is resident
            const size_t size = src.tensor_size(t);
            const uint64_t at = uint64_t(src.tensor_bytes(t) - src.view);
            // off is shared by both loops, so the second resumes at the byte where the first
            // stopped. A 20 MiB tensor goes in pieces of 8, 8 and 4 MiB.
            size_t off = 0;
            while (off < size) {
                check_cancel();
                const size_t n = writer.copy_file_bytes(src.file, at + off, std::min(kCopyPiece, size - off));
                if (n == 0) break;
                off += n;
            }
            for (; off < size; off += kCopyPiece) {
                const size_t end = std::min(size, off + kCopyPiece);
                src.prefault(t, off, end);
                writer.write(src.tensor_bytes(t) + off, end - off);
                src.release(t, off, end);
            }
            bytes_done += size;
            writer.pad_tensor(src.tensor_size(t));
            report(done_fraction(1.0f), "Blending " + job.name);
            return;
        }
        // The list shrinks to one source, so pick becomes 0: from here on it is a position among
        // the participants, no longer a source number.
        participants.assign(1, size_t(copy));
        rule.method = METHOD_PICK;
        rule.pick = 0;
    }

    for (size_t s : participants) check_decodable(sources[s].tensor_type(job.source_tensor[s]));
    if (!encodable(job.out_type)) throw FuseError(std::string("cannot quantize type ") + ggml_type_name(job.out_type));

    // At 4096 floats per row, 10000 rows make nine chunks of 1024 and a last one of 784. A tensor
    // without rows gives a chunk of 1 and skips the loop.
    const int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(rows, kChunkElements / std::max<int64_t>(ne0, 1)));
    const uint64_t seed = tensor_seed(recipe_seed, job.name);
    KernelContext ctx;
    ctx.ne0 = ne0;
    ctx.rule = &rule;
    ctx.tensor_seed = seed;
    ctx.out_type = job.out_type;
    ctx.row_size = out_row;
    // rows per pass inside a task: decoded rows are merged and encoded while they are still in cache
    const int64_t pass = std::max<int64_t>(1, kPassElements / std::max<int64_t>(ne0, 1));
    std::vector<DecodeJob> decode(participants.size());
    for (int64_t start = 0; start < rows; start += chunk) {
        const int64_t n = std::min(chunk, rows - start);
        check_cancel();
        ctx.participants.clear();
        uint64_t chunk_bytes = 0;
        for (size_t j = 0; j < participants.size(); ++j) {
            const size_t s = participants[j];
            const SourceModel & src = sources[s];
            const int64_t t = job.source_tensor[s];
            DecodeJob & dj = decode[j];
            dj.type = src.tensor_type(t);
            dj.row_size = ggml_row_size(dj.type, ne0);
            dj.rows = src.tensor_bytes(t) + size_t(start) * dj.row_size;
            // Sized for a full chunk even when the last one is shorter, so within a tensor the
            // size, and with it the pointer handed to decode and ctx, stays put after the first
            // chunk.
            buffers[s].resize(size_t(chunk * ne0));
            dj.dest = buffers[s].data();
            dj.ne0 = ne0;
            chunk_bytes += uint64_t(n) * dj.row_size;
            ctx.participants.push_back(buffers[s].data());
        }
        if (rule.method != METHOD_PICK) merged.resize(size_t(chunk * ne0));
        out_bytes.resize(size_t(chunk) * out_row);
        // The tasks count rows from the chunk's start; this offset turns them into global rows, so
        // random choices do not depend on where the chunks begin.
        ctx.chunk_start = start;
        ctx.merged = merged.data();
        ctx.out_bytes = out_bytes.data();
        // Each task decodes its own rows of every participant and then merges and encodes those same rows:
        // the same row ranges as a decode step followed by a merge step, without the barrier between them.
        split_rows(n, threads, [&](int64_t a, int64_t b) {
            for (int64_t first = a; first < b; first += pass) {
                const int64_t end = std::min(b, first + pass);
                for (const DecodeJob & dj : decode) decode_rows(dj, first, end);
                merge_rows(ctx, first, end);
            }
        });
        // split_rows has returned, so no task still reads these mapped rows and they can be let
        // go.
        for (size_t j = 0; j < participants.size(); ++j) {
            const size_t row_bytes = decode[j].row_size;
            sources[participants[j]].release(job.source_tensor[participants[j]], size_t(start) * row_bytes,
                                             size_t(start + n) * row_bytes);
        }
        bytes_done += chunk_bytes;
        // Writes n rows and not chunk: when the last chunk is short, the buffer's tail still holds
        // rows of the one before.
        writer.write(out_bytes.data(), size_t(n) * out_row);
        report(done_fraction(0.0f), "Blending " + job.name);
    }
    writer.pad_tensor(size_t(rows) * out_row);
    report(done_fraction(1.0f), "Blending " + job.name);
}

// Sorts first because unique drops just neighbouring repeats: the notes b, a, b become "a; b".
std::string join_notes(std::vector<std::string> notes) {
    std::sort(notes.begin(), notes.end());
    notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
    std::string out;
    for (const std::string & n : notes) out += (out.empty() ? "" : "; ") + n;
    return out;
}

}  // namespace

FuseResult fuse(const std::vector<std::string> & source_paths, const std::string & recipe_text,
                const std::string & out, int32_t threads, const std::atomic<bool> * cancel,
                const ProgressFn & progress) {
    FuseResult result;
    const auto started = std::chrono::steady_clock::now();
    {
        // The inner scope ends the Fusion, with its sources, writer and buffers, before the clock
        // is read again, so seconds includes releasing them.
        Fusion f;
        f.cancel = cancel;
        f.progress = &progress;
        try {
            if (source_paths.empty()) throw FuseError("add at least one source model");
            if (source_paths.size() > kMaxSources) throw FuseError("at most 8 source models");
            f.threads = threads >= 1 ? threads : std::max<int32_t>(1, os::hardware_threads());
            f.report(0.0f, "Uncorking sources");

            // Sources, recipe and plan are all settled before open_output, so a bad recipe or a
            // mismatch fails before the output is opened.
            for (const std::string & path : source_paths) open_source(f.sources, path);
            const Recipe recipe = parse_recipe(recipe_text, int(source_paths.size()));
            std::vector<std::string> notes;
            const int32_t n_layers_out = check_sources(f.sources, recipe, notes);
            const std::vector<TensorJob> jobs = plan_jobs(f.sources, recipe, n_layers_out);

            f.writer.build_metadata(f.sources, recipe, recipe_text, n_layers_out, notes);
            for (const TensorJob & job : jobs) {
                result.params += job.ne[0] * job.ne[1] * job.ne[2] * job.ne[3];
                result.fallback += job.fallback ? 1 : 0;
                // alone needs both the job's fallback mark and no other source holding a tensor
                // for it; a fallback in which another source still takes part counts in fallback
                // but not here.
                bool others = false;
                for (size_t s = 1; s < job.source_tensor.size(); ++s) others = others || job.source_tensor[s] >= 0;
                result.alone += job.fallback && !others ? 1 : 0;
                for (size_t s = 0; s < job.source_tensor.size(); ++s)
                    if (job.source_tensor[s] >= 0) f.total_bytes += f.sources[s].tensor_size(job.source_tensor[s]);
            }
            f.writer.add_tensor_infos(jobs);
            f.writer.open_output(out);
            f.writer.write_metadata();

            f.buffers.resize(f.sources.size());
            for (const TensorJob & job : jobs) {
                f.run(job, recipe.seed);
                ++result.tensors;
            }
            f.writer.finish_output();
            f.report(1.0f, "Corked");

            // Set after finish_output, so an output that could not be finished is not reported as
            // ok.
            result.ok = true;
            result.path = out;
            result.bytes = f.writer.bytes_written();
            result.layers = n_layers_out;
            result.message = notes.empty() ? "ok" : join_notes(notes);
        } catch (const std::exception & e) {
            result.ok = false;
            result.message = e.what();
            f.writer.discard_output();
        } catch (...) {
            result.ok = false;
            result.message = "unexpected failure";
            f.writer.discard_output();
        }
    }
    result.seconds = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - started).count()) / 1e9;
    return result;
}

}  // namespace cuvara

// llama-perplexity runs as "proof" jobs and their history. proofLock serialises the read-modify-write of
// proof.json, replaced by a rename like bench.json; cacheLock guards the reference distributions' folder, whose
// files are written under a name of their own and renamed into place, so a cancelled or failed reference run
// never leaves a file that a later proof would take as whole.
#include "proof.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "cellar/inspect.h"
#include "cellar/paths.h"
#include "children.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/pattern.h"
#include "core/text.h"
#include "jobs.h"
#include "launcher.h"
#include "platform.h"
#include "worker_mode.h"

namespace cuvara {

namespace {

const char * const sampleFile = "jargon-file.txt";
const char * const sampleName = "The Jargon File 4.4.7 (sample)";
constexpr int maxContext = 1 << 20;

std::mutex proofLock, cacheLock;

struct ProofPatterns {
    Pattern chunks{R"(over (\d+) chunks)"};
    Pattern finalEstimate{R"(Final estimate: PPL = ([0-9.]+|nan|inf) \+/- ([0-9.]+|nan|inf))"};
    Pattern meanPpl{R"(Mean PPL\(Q\)\s*:\s*([0-9.]+)\s*±\s*([0-9.]+))"};
    Pattern basePpl{R"(Mean PPL\(base\)\s*:\s*([0-9.]+)\s*±\s*([0-9.]+))"};
    Pattern meanKld{R"(Mean\s+KLD:\s*(-?[0-9.]+)\s*±\s*([0-9.]+))"};
    Pattern maxKld{R"(Maximum KLD:\s*(-?[0-9.]+))"};
    Pattern kld99{R"(99\.9%\s+KLD:\s*(-?[0-9.]+))"};
    Pattern medianKld{R"(Median\s+KLD:\s*(-?[0-9.]+))"};
    Pattern sameTop{R"(Same top p:\s*([0-9.]+)\s*±\s*([0-9.]+)\s*%)"};
    Pattern rmsDp{R"(RMS Δp\s*:\s*([0-9.]+)\s*±\s*([0-9.]+)\s*%)"};
    Pattern version{R"(^version: (.+?)\r?$)", true};
    Pattern tooShort{R"(you need at least (\d+) tokens)"};
    Pattern loadFailed{R"(failed to load model|unable to load model|error loading model)"};
    Pattern step{R"(\[(\d+)\](-?[0-9.]+|-?nan|inf),)"};
    Pattern divergenceRow{R"(^\s*(\d+)\s+-?[0-9.]+\s+±)"};
    // a whole row: chunk, PPL(Q), ln(PPL(Q)/PPL(base)), KLD, RMS Δp and same top, each "value ± error"
    Pattern divergenceFigures{R"(^\s*(\d+)\s+([0-9.]+)\s+±\s+([0-9.]+)\s+(-?[0-9.]+)\s+±\s+[0-9.]+\s+(-?[0-9.]+)\s+±\s+([0-9.]+)\s+([0-9.]+)\s+±\s+([0-9.]+)\s*%\s+([0-9.]+)\s+±\s+([0-9.]+)\s*%)", true};
};

const ProofPatterns & patterns() {
    static const ProofPatterns p;
    return p;
}

std::string historyPath() { return dataDir + "/proof.json"; }
std::string cacheFolder() { return workerCacheFolder() + "/proof"; }

std::optional<double> number(const std::string & s) {
    char * end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (s.empty() || !end || *end) return std::nullopt;
    return v;
}

// Sets `a` (and `b`) from the first and second group of the pattern's first match in `text`.
void take(const Pattern & p, const std::string & text, std::optional<double> & a, std::optional<double> * b = nullptr) {
    std::vector<std::string> m = p.match(text);
    if (m.empty()) return;
    a = number(m[1]);
    if (b && m.size() > 2) *b = number(m[2]);
}

std::string lastLine(const std::string & text) {
    std::string t = trimBlanks(text);
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void put(Json & r, const char * key, const std::optional<double> & v) {
    if (v && std::isfinite(*v)) r[key] = *v;
}

// ---- the reference distributions' cache ----

// One cached file of reference distributions and what it was made from.
struct CachedReference {
    std::string logits;  // <key>.logits
    std::string meta;    // <key>.json
};

CachedReference cachedReference(const ProofRequest & r) {
    std::string key = textHash(platform::pathKey(r.reference) + '\0' + platform::pathKey(r.text) + '\0' +
                               std::to_string(r.context));
    std::string base = joinPath(cacheFolder(), key);
    return {base + ".logits", base + ".json"};
}

Json factsOf(const std::string & path) {
    platform::PathFacts f = platform::pathFacts(path);
    return Json{{"size", f.exists ? f.size : -1}, {"mtime", f.exists ? f.mtimeNanos : -1}};
}

// What a cached file must have been made from to serve `r`: the two files as they are now and the chunks.
Json referenceSource(const ProofRequest & r) {
    return Json{{"bottle", r.reference}, {"bottle_file", factsOf(r.reference)},
                {"text", r.text},        {"text_file", factsOf(r.text)},
                {"ctx", r.context},      {"chunks", r.chunks}};
}

// Whether a cached file made from `made` still holds what `now` asks: the same files unchanged, and every
// chunk asked for (a file of all chunks serves any limit).
bool serves(const Json & made, const Json & now) {
    if (!made.is_object()) return false;
    for (const char * k : {"bottle", "bottle_file", "text", "text_file", "ctx"})
        if (made.value(k, Json()) != now[k]) return false;
    int have = made.value("chunks", -1), want = now["chunks"].get<int>();
    return have == 0 || (want != 0 && want <= have);
}

// Drops every cached file whose reference bottle or text has changed or gone since it was made, and leftovers
// without their record. Runs under cacheLock.
void sweepReferences() {
    std::vector<std::string> names;
    if (platform::listFolder(cacheFolder(), names) != 0) return;
    for (const std::string & name : names) {
        std::string path = joinPath(cacheFolder(), name);
        if (endsWith(name, ".json")) {
            std::string stem = path.substr(0, path.size() - 5);
            std::optional<std::string> text = readWholeFile(path);
            Json made = text ? Json::parse(*text, nullptr, false) : Json();
            bool current = made.is_object() && made.contains("bottle") && made.contains("text") &&
                           made["bottle"].is_string() && made["text"].is_string() &&
                           factsOf(made["bottle"].get<std::string>()) == made.value("bottle_file", Json()) &&
                           factsOf(made["text"].get<std::string>()) == made.value("text_file", Json());
            if (!current) {
                platform::removeFile(stem + ".logits");
                platform::removeFile(path);
            }
        } else if (endsWith(name, ".logits")) {
            if (!platform::pathFacts(path.substr(0, path.size() - 7) + ".json").exists) platform::removeFile(path);
        }
    }
}

// ---- running the program ----

struct RunEnd {
    Exit exit;
    std::string startError;
    std::string output;  // standard output and error, as they came
    double secs = 0;
};

// One run of llama-perplexity under the job's context; every running figure becomes a push with `stage`.
RunEnd runProgram(const std::string & id, const Context & ctx, const std::vector<std::string> & args,
                  const std::string & stage, int chunksAsked) {
    RunEnd end;
    Command cmd = command(ctx, programPath("llama-perplexity"), args);
    auto began = std::chrono::steady_clock::now();
    Child::Started s = start(cmd);
    if (!s.child) {
        end.startError = s.error;
        return end;
    }
    adopt(s.child);
    std::string pendingOut, pendingErr;
    std::optional<int> total = chunksAsked > 0 ? std::optional<int>(chunksAsked) : std::nullopt;
    bool heard = false;
    auto onPiece = [&](std::string & pending, const char * d, size_t n) {
        end.output.append(d, n);
        if (!heard) {
            // the program says how many chunks it will measure before the first figure
            std::vector<std::string> m = patterns().chunks.match(end.output);
            if (!m.empty()) {
                heard = true;
                int said = std::atoi(m[1].c_str());
                total = chunksAsked > 0 && chunksAsked < said ? chunksAsked : said;
            }
        }
        for (const ProofStep & step : readProofSteps(pending, d, n)) {
            Json fields{{"stage", stage}, {"done", step.chunk}};
            if (total) fields["total"] = *total;
            if (step.ppl && std::isfinite(*step.ppl)) fields["ppl"] = *step.ppl;
            push(id, fields);
        }
    };
    drainOutput(*s.child, [&](const char * d, size_t n) { onPiece(pendingOut, d, n); },
                [&](const char * d, size_t n) { onPiece(pendingErr, d, n); });
    end.exit = s.child->wait();
    end.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return end;
}

// The sentence for a run that did not end well.
std::string runError(const RunEnd & end, const ProofRequest & r, ProofRun run) {
    if (!end.startError.empty()) return end.startError;
    return proofFailure(end.output, end.exit.killedBy == CancelReason::none ? end.exit.code : -1, run, r.context);
}

// The engine's version as llama-perplexity says it, asked once per program file.
std::string engineVersion() {
    static std::mutex lock;
    static std::string version;
    static Json seenFile;
    std::string program = programPath("llama-perplexity");
    Json file = factsOf(program);
    std::lock_guard<std::mutex> guard(lock);
    if (file != seenFile) {
        Collected c = collect(command(Context::withTimeout(std::chrono::seconds(60)), program, {"--version"}));
        version = engineVersionOf(c.out + c.err);
        seenFile = file;
    }
    return version;
}

Json resultOf(const ProofRequest & r, const ProofFigures & f, double secs) {
    Json out = Json::object();
    out["model"] = bottleName(r.model);
    out["path"] = platform::pagePath(r.model);
    out["text"] = r.textName;
    out["sample"] = r.textName == sampleName;  // the text that comes with Cuvara, which every bottle is measured on alike
    out["text_path"] = platform::pagePath(r.text);
    out["text_hash"] = r.textHash;
    out["ctx"] = r.context;
    int chunks = f.chunks ? *f.chunks : 0;
    if (r.chunks > 0 && r.chunks < chunks) chunks = r.chunks;
    out["chunks"] = chunks;
    out["tokens"] = static_cast<int64_t>(chunks) * r.context;
    put(out, "ppl", f.ppl);
    put(out, "ppl_error", f.pplError);
    out["secs"] = std::round(secs * 10) / 10;
    out["engine"] = engineVersion();
    if (!r.reference.empty()) {
        out["reference"] = bottleName(r.reference);
        out["reference_path"] = platform::pagePath(r.reference);
        put(out, "reference_ppl", f.referencePpl);
        put(out, "reference_ppl_error", f.referencePplError);
        put(out, "kld", f.kld);
        put(out, "kld_error", f.kldError);
        put(out, "kld_max", f.kldMax);
        put(out, "kld_99", f.kld99);
        put(out, "kld_median", f.kldMedian);
        put(out, "same_top", f.sameTop);
        put(out, "same_top_error", f.sameTopError);
        put(out, "rms_dp", f.rmsDeltaP);
        put(out, "rms_dp_error", f.rmsDeltaPError);
    }
    out["at"] = nowSeconds();
    return out;
}

// The reference distributions for `r`: the cached file when it still serves, else a fresh run of the
// reference. "" with `error` set when there are none.
std::string referenceLogits(const std::string & id, const Context & ctx, const ProofRequest & r, std::string & error) {
    CachedReference cached = cachedReference(r);
    Json wanted = referenceSource(r);
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        makeFolders(cacheFolder());
        std::optional<std::string> meta = readWholeFile(cached.meta);
        if (meta && serves(Json::parse(*meta, nullptr, false), wanted) && platform::pathFacts(cached.logits).exists)
            return cached.logits;
    }
    std::string part = cached.logits + "." + id;  // this job's own file until it is whole
    RunEnd end = runProgram(id, ctx, proofArguments(r, ProofRun::saveReference, part), "reference", r.chunks);
    if (ctx.done() || !end.exit.ok()) {
        platform::removeFile(part);
        if (!ctx.done()) error = runError(end, r, ProofRun::saveReference);
        return "";
    }
    std::lock_guard<std::mutex> lock(cacheLock);
    // the record goes first: a file of distributions without a record is swept away
    std::string err = replaceFile(cached.meta, compact(wanted));
    if (err.empty() && platform::renamePath(part, cached.logits) != 0) err = "cannot keep the reference's figures";
    if (!err.empty()) {
        platform::removeFile(part);
        error = err;
        return "";
    }
    return cached.logits;
}

void doProof(const std::string & id, const Context & ctx, const ProofRequest & r) {
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        sweepReferences();
    }
    std::string logits;
    if (!r.reference.empty()) {
        std::string error;
        logits = referenceLogits(id, ctx, r, error);
        if (ctx.done()) {
            push(id, Json{{"state", JobState::cancelled}});
            return;
        }
        if (logits.empty()) {
            push(id, Json{{"state", JobState::error}, {"error", error}});
            return;
        }
    }
    ProofRun run = r.reference.empty() ? ProofRun::perplexity : ProofRun::divergence;
    RunEnd end;
    ProofFigures f;
    // llama.cpp writes its log from a thread it does not wait for at exit, so a run that measured every chunk can
    // lose its closing lines (more often on a loaded machine): such a run, and only such a one, is made once more
    for (int attempt = 0; attempt < 2; ++attempt) {
        end = runProgram(id, ctx, proofArguments(r, run, logits), "measuring", r.chunks);
        if (ctx.done()) break;
        f = readProofOutput(end.output);
        if (!end.exit.ok() || f.ppl || !f.chunks) break;
    }
    if (ctx.done()) {
        push(id, Json{{"state", JobState::cancelled}});
        return;
    }
    if (!end.exit.ok() || !f.ppl) {
        push(id, Json{{"state", JobState::error}, {"error", runError(end, r, run)}});
        return;
    }
    Json result = resultOf(r, f, end.secs);
    recordProof(result);  // a failed write loses only this entry; the result still goes to the page
    push(id, Json{{"state", JobState::done}, {"result", result}});
}

int clampedInt(const Json & args, const char * key, int fallback, int low, int high) {
    double v = num(args, key, fallback);
    if (std::isnan(v)) return fallback;
    return v < low ? low : v > high ? high : static_cast<int>(v);
}

// Reads the call into a request; "" or the sentence that refuses it.
std::string readRequest(const Json & args, ProofRequest & r) {
    std::string path = argString(args, "path");
    if (path.empty()) {
        std::lock_guard<std::mutex> lock(engineLock);
        path = engineState.modelPath;
    }
    SafePath model = safeModel(path);
    if (!model.error.empty()) return model.error;
    r.model = model.path;

    std::string reference = argString(args, "reference");
    if (!reference.empty()) {
        SafePath ref = safeModel(reference);
        if (!ref.error.empty()) return ref.error;
        r.reference = ref.path;
    }

    std::string text = argString(args, "text");
    if (text.empty()) {
        r.text = joinPath(joinPath(engineDir, "samples"), sampleFile);
        r.textName = sampleName;
    } else {
        r.text = expand(text);
        r.textName = baseName(r.text);
    }
    // a folder opens for reading on some systems and reads as nothing: it is no text either
    platform::PathFacts facts = platform::pathFacts(r.text);
    std::optional<std::string> bytes;
    if (facts.exists && !facts.folder) bytes = readWholeFile(r.text);
    if (!bytes) return text.empty() ? "the sample text is missing from the engine folder" : "the text cannot be read";
    if (repairUtf8(*bytes, "\xef\xbf\xbd") != *bytes) return "the text is not UTF-8";
    r.textHash = textHash(*bytes);
    r.context = clampedInt(args, "ctx", proofDefaultContext, 16, maxContext);
    r.chunks = clampedInt(args, "chunks", 0, 0, 1000000);
    r.threads = clampedInt(args, "threads", 0, 0, 1024);
    if (r.threads < 1) r.threads = platform::physicalCores();
    r.gpu = readGpuMode(args);

    if (!platform::canRun(programPath("llama-perplexity"))) return "llama-perplexity is missing from the engine folder";
    if (!r.reference.empty()) return vocabularyMismatch(r.model, r.reference);
    return "";
}

}  // namespace

std::vector<std::string> proofArguments(const ProofRequest & r, ProofRun run, const std::string & logits) {
    // the reference's own run measures the reference
    const std::string & model = run == ProofRun::saveReference ? r.reference : r.model;
    // the program opens its files by their narrow names: on Windows a path that is not ASCII goes in short form
    const std::string base = platform::narrowArgumentPath(logits);
    std::vector<std::string> a = {"-m", platform::narrowArgumentPath(model), "-f", platform::narrowArgumentPath(r.text),
                                  "-c", std::to_string(r.context),
                                  "-t", std::to_string(r.threads), "-ngl", rowOf(r.gpu).benchLayers};
    // as for the bench: with "off" no device takes even the large batches
    if (!rowOf(r.gpu).localDevices) a.insert(a.end(), {"--device", "none"});
    if (r.chunks > 0) a.insert(a.end(), {"--chunks", std::to_string(r.chunks)});
    if (run == ProofRun::saveReference) a.insert(a.end(), {"--kl-divergence-base", base});
    if (run == ProofRun::divergence) a.insert(a.end(), {"--kl-divergence-base", base, "--kl-divergence"});
    return a;
}

ProofFigures readProofOutput(const std::string & output) {
    const ProofPatterns & p = patterns();
    ProofFigures f;
    std::optional<double> chunks, needed;
    take(p.chunks, output, chunks);
    if (chunks) f.chunks = static_cast<int>(*chunks);
    take(p.finalEstimate, output, f.ppl, &f.pplError);
    take(p.meanPpl, output, f.ppl, &f.pplError);
    take(p.basePpl, output, f.referencePpl, &f.referencePplError);
    take(p.meanKld, output, f.kld, &f.kldError);
    take(p.maxKld, output, f.kldMax);
    take(p.kld99, output, f.kld99);
    take(p.medianKld, output, f.kldMedian);
    take(p.sameTop, output, f.sameTop, &f.sameTopError);
    take(p.rmsDp, output, f.rmsDeltaP, &f.rmsDeltaPError);
    take(p.tooShort, output, needed);
    if (needed) f.tokensNeeded = static_cast<int>(*needed);
    // The closing summary of a divergence run may be lost (see doProof): its rows carry the same figures as
    // running means, a digit less precise, so the row of the last chunk stands in for what is missing.
    if (f.chunks && !(f.ppl && f.kld && f.sameTop)) {
        std::vector<std::vector<std::string>> rows = p.divergenceFigures.matchAll(output);
        if (!rows.empty() && std::atoi(rows.back()[1].c_str()) == *f.chunks) {
            const std::vector<std::string> & m = rows.back();
            if (!f.ppl) {
                f.ppl = number(m[2]);
                f.pplError = number(m[3]);
            }
            std::optional<double> lnRatio = number(m[4]);
            if (!f.referencePpl && f.ppl && lnRatio) f.referencePpl = *f.ppl / std::exp(*lnRatio);
            if (!f.kld) {
                f.kld = number(m[5]);
                f.kldError = number(m[6]);
            }
            if (!f.rmsDeltaP) {
                f.rmsDeltaP = number(m[7]);
                f.rmsDeltaPError = number(m[8]);
            }
            if (!f.sameTop) {
                f.sameTop = number(m[9]);
                f.sameTopError = number(m[10]);
            }
        }
    }
    // the reference's distributions are kept rounded, so a bottle against itself can come out a hair below 0
    for (std::optional<double> * v : {&f.kld, &f.kldMax, &f.kld99, &f.kldMedian})
        if (*v && **v <= 0) *v = 0.0;  // "-0.000000" too
    f.loadFailed = !p.loadFailed.match(output).empty();
    return f;
}

std::vector<ProofStep> readProofSteps(std::string & pending, const char * data, size_t size) {
    pending.append(data, size);
    std::vector<ProofStep> steps;
    auto figures = [&](const std::string & text) {
        std::vector<std::vector<std::string>> all = patterns().step.matchAll(text);
        for (const auto & m : all) steps.push_back({std::atoi(m[1].c_str()), number(m[2])});
        return all;
    };
    // the perplexity's "[N]value," figures run on one line; the divergence rows are whole lines
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        figures(line);
        std::vector<std::string> row = patterns().divergenceRow.match(line);
        if (!row.empty()) steps.push_back({std::atoi(row[1].c_str()), std::nullopt});
    }
    // a figure ends at its comma; what follows the last whole one may be the start of the next
    std::vector<std::vector<std::string>> tail = figures(pending);
    if (!tail.empty()) pending.erase(0, pending.rfind(tail.back()[0]) + tail.back()[0].size());
    return steps;
}

std::string proofFailure(const std::string & output, int exitCode, ProofRun run, int context) {
    ProofFigures f = readProofOutput(output);
    // the program writes its log from a thread of its own, and the last lines can be lost when it ends: the exit
    // status decides, what was printed only adds the numbers. Status 1 is a model or context that could not be
    // made; a measuring run that ends well without a figure, and before it said how many chunks it would measure,
    // gave up on a text shorter than two contexts.
    if (f.tokensNeeded || (exitCode == 0 && run != ProofRun::divergence && !f.chunks))
        return "the text is too short for one chunk: a context of " + std::to_string(context) + " needs " +
               std::to_string(f.tokensNeeded ? *f.tokensNeeded : 2 * context) + " tokens";
    if (f.loadFailed || exitCode == 1) return "the bottle could not be loaded";
    std::string last = lastLine(output);
    return "proof failed: " + (last.empty() ? "llama-perplexity ended with status " + std::to_string(exitCode) : last);
}

std::string engineVersionOf(const std::string & versionOutput) {
    std::vector<std::string> m = patterns().version.match(versionOutput);
    return m.empty() ? "" : trimBlanks(m[1]);
}

std::string textHash(const std::string & bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[i] = digits[h & 15];
    return out;
}

std::string vocabularyMismatch(const std::string & a, const std::string & b) {
    std::shared_ptr<const Json> ra = inspectFile(a), rb = inspectFile(b);
    if (!ra->value("ok", false) || !rb->value("ok", false)) return "the bottle could not be read";
    auto vocabulary = [](const Json & report) {
        Json out = Json::object();
        if (report.contains("kv") && report["kv"].is_array())
            for (const Json & kv : report["kv"])
                if (kv.is_array() && kv.size() == 2 && kv[0].is_string() &&
                    startsWith(kv[0].get<std::string>(), "tokenizer.ggml.") && kv[0] != "tokenizer.ggml.add_bos_token" &&
                    kv[0] != "tokenizer.ggml.add_eos_token")
                    out[kv[0].get<std::string>()] = kv[1];
        return out;
    };
    Json va = vocabulary(*ra), vb = vocabulary(*rb);
    for (const char * key : {"tokenizer.ggml.model", "tokenizer.ggml.pre", "tokenizer.ggml.tokens"})
        if (va.value(key, Json()) != vb.value(key, Json()))
            return "these bottles have different vocabularies, so they cannot be compared token by token";
    return "";
}

Json proofHistory() {
    std::lock_guard<std::mutex> lock(proofLock);
    return readJsonList(historyPath());
}

bool recordProof(const Json & result) {
    std::lock_guard<std::mutex> lock(proofLock);
    return prependToJsonList(historyPath(), result, proofHistoryKept);
}

bool followProofRename(const std::string & from, const std::string & to) {
    std::lock_guard<std::mutex> lock(proofLock);
    Json list = readJsonList(historyPath());
    bool changed = false;
    for (Json & r : list) {
        if (!r.is_object()) continue;
        for (auto [pathKey, nameKey] : {std::pair{"path", "model"}, std::pair{"reference_path", "reference"}}) {
            if (!r.contains(pathKey) || !r[pathKey].is_string() || !platform::samePath(expand(r[pathKey].get<std::string>()), from))
                continue;
            r[pathKey] = platform::pagePath(to);
            r[nameKey] = bottleName(to);
            changed = true;
        }
    }
    return !changed || replaceFile(historyPath(), compact(list)).empty();
}

Reply proofMethod(const Json & args) {
    patterns();
    ProofRequest r;
    std::string err = readRequest(args, r);
    if (!err.empty()) return Reply::fail(err);
    Json fields{{"title", bottleName(r.model)}, {"path", platform::pagePath(r.model)}, {"text", r.textName},
                {"ctx", r.context}};
    if (!r.reference.empty()) fields["reference"] = bottleName(r.reference);
    NewJob job = newJob("proof", fields);
    runJob(job, [job, r] { doProof(job.id, job.ctx, r); });
    return Reply::ok(job.id);
}

}  // namespace cuvara

// Proofs: "cuvara.proof" measures a bottle on a text with llama-perplexity as a job (perplexity, or with a
// reference bottle the divergence of their next-token distributions) and keeps the 40 newest results in
// dataDir/proof.json; "cuvara.proofHistory" returns them. The reference's distributions are cached under
// Cuvara's cache folder and dropped when the reference or the text changes. Nothing here reads JSON from the
// program: its output is plain text, read into ProofFigures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "rpc.h"

namespace cuvara {

constexpr size_t proofHistoryKept = 40;
constexpr int proofDefaultContext = 512;  // tokens per chunk

// What one proof measures, read from the call's arguments.
struct ProofRequest {
    std::string model;      // the bottle, as the system names it
    std::string reference;  // "" for a plain perplexity
    std::string text;       // the text file
    std::string textName;   // as the history shows it
    std::string textHash;   // textHash() of its bytes
    int context = proofDefaultContext;
    int chunks = 0;         // 0: every chunk the text has
    int threads = 1;
    GpuMode gpu = GpuMode::auto_;
};

// Which run of llama-perplexity: a plain perplexity, the reference saving its distributions to a file, or the
// candidate measured against such a file.
enum class ProofRun { perplexity, saveReference, divergence };

// The llama-perplexity arguments of one run (the reference's own run measures the reference); `logits` is the
// reference distributions' file where the run needs one.
std::vector<std::string> proofArguments(const ProofRequest & r, ProofRun run, const std::string & logits);

// The figures llama-perplexity prints, each missing when it did not print it.
struct ProofFigures {
    std::optional<int> chunks;                    // "... over N chunks"
    std::optional<double> ppl, pplError;          // the final estimate (divergence: the candidate's mean)
    std::optional<double> referencePpl, referencePplError;
    std::optional<double> kld, kldError, kldMax, kld99, kldMedian;  // never below 0
    std::optional<double> sameTop, sameTopError;  // per cent of tokens whose top choice is the reference's
    std::optional<double> rmsDeltaP, rmsDeltaPError;  // per cent
    std::optional<int> tokensNeeded;              // the text was too short: tokens the context needs
    bool loadFailed = false;                      // it said the model did not load
};
ProofFigures readProofOutput(const std::string & output);

// The sentence for a run that ended without its figures: its output, its exit status (-1 when it was killed)
// and what it was.
std::string proofFailure(const std::string & output, int exitCode, ProofRun run, int context);

// One running figure: the chunk it ends and the perplexity so far (none in a divergence run's rows).
struct ProofStep {
    int chunk = 0;
    std::optional<double> ppl;
};
// Reads the running figures out of output as it arrives: `pending` keeps what may still be part of one.
std::vector<ProofStep> readProofSteps(std::string & pending, const char * data, size_t size);

// The version llama-perplexity --version prints ("0.4.0-dev (build 1, commit 80fb11a)"); "" when none.
std::string engineVersionOf(const std::string & versionOutput);

// FNV-1a 64 of the bytes as 16 lowercase hex digits.
std::string textHash(const std::string & bytes);

// Why two bottles cannot be compared token by token: "" when their vocabularies agree. Reads their
// inspection reports.
std::string vocabularyMismatch(const std::string & a, const std::string & b);

Json proofHistory();
// Puts a result in front of the stored history, keeping the newest 40. False when the file could not be written.
bool recordProof(const Json & result);

// A renamed bottle keeps its proofs: every kept result measuring it (or measured against it) names it by its
// new path `to` and name. False when the history could not be written.
bool followProofRename(const std::string & from, const std::string & to);

Reply proofMethod(const Json & args);

}  // namespace cuvara

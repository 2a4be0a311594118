// The proof's pure rules, linked straight from the host library: llama-perplexity's argument lists, its figures
// read from the output of each kind of run, its running figures read from output cut anywhere, the text hash,
// and the history kept under concurrent writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <thread>

#include "core/paths.h"
#include "engine/proof.h"
#include "testkit.h"

using namespace cuvara;

namespace {

using Strings = std::vector<std::string>;

// The whole list is compared, so the order of the flags counts as much as their presence: model
// first, then the head every run here shares, then what the kind of run adds. The text's path
// holds a space and must stay one element, since nothing here quotes it for a shell.
TEST(ProofRules, ArgumentsOfEachRun) {
    ProofRequest r;
    r.model = "/c/m.gguf";
    r.reference = "/c/ref.gguf";
    r.text = "/t/a text.txt";
    r.context = 256;
    r.threads = 3;
    r.gpu = GpuMode::off;
    // With the GPU off, zero layers alone is not enough for this list: it also wants "--device
    // none" right after "-ngl 0".
    const Strings head = {"-f", "/t/a text.txt", "-c", "256", "-t", "3", "-ngl", "0", "--device", "none"};
    struct Case { ProofRun run; int chunks; std::string model; Strings tail; };
    // A chunk count of 0 means the whole text, so "--chunks" is left out rather than passed as 0.
    // Saving the reference loads r.reference in place of r.model and names the logits file; the
    // divergence run names that same file and adds "--kl-divergence", which is what tells reading
    // it from writing it.
    const std::vector<Case> cases = {
        {ProofRun::perplexity, 0, "/c/m.gguf", {}},
        {ProofRun::perplexity, 5, "/c/m.gguf", {"--chunks", "5"}},
        {ProofRun::saveReference, 0, "/c/ref.gguf", {"--kl-divergence-base", "/k/x.logits"}},
        {ProofRun::divergence, 7, "/c/m.gguf", {"--chunks", "7", "--kl-divergence-base", "/k/x.logits", "--kl-divergence"}},
    };
    for (const Case & c : cases) {
        r.chunks = c.chunks;
        Strings want = {"-m", c.model};
        want.insert(want.end(), head.begin(), head.end());
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(proofArguments(r, c.run, "/k/x.logits"), want) << static_cast<int>(c.run) << " " << c.chunks;
    }
    r.gpu = GpuMode::max;
    // Index 9 is the value after "-ngl": two elements for the model, then "-f", "-c" and "-t" with
    // their values fill 0 to 7, and "-ngl" itself sits at 8.
    EXPECT_EQ(proofArguments(r, ProofRun::perplexity, "")[9], "99");
}

// Output as llama-perplexity 3.21.1 writes it to a pipe (standard output and error together, trimmed to the lines
// that matter and a few around them).
const std::string perplexityRun =
    "0.01.209.949 W llama_context: n_ctx is not divisible by n_seq_max - rounding down to 4096\n"
    "0.01.361.605 I perplexity: tokenizing the input ..\n"
    "0.02.234.298 I perplexity: tokenization took 872.66 ms\n"
    "0.02.240.155 I perplexity: calculating perplexity over 6 chunks, n_ctx=128, batch_size=2048, n_seq=16\n"
    "0.02 minutes\n"
    "[1]32912.2957,[2]32988.8032,[3]32781.0120,[4]32529.7794,[5]32431.5503,[6]32575.8861,\n"
    "0.04.934.669 I perplexity: 2.69 seconds per pass - ETA 0.05.164.945 I Final estimate: PPL = 32575.8861 +/- 236.47202\n";

// The table and the summary give the same figures at different precision: row 4 has a divergence
// of 0.02564 where the summary has 0.025636. That gap lets the tests tell which of the two a
// figure was read from. The ± and Δ signs take more than one byte each in UTF-8, so a cut by bytes
// can fall inside one.
const std::string divergenceRun =
    "0.01.146.515 I kl_divergence: computing over 4 chunks, n_ctx=128, batch_size=2048, n_seq=16\n"
    "0.00 minutes\n"
    "\n"
    "chunk             PPL               ln(PPL(Q)/PPL(base))          KL Divergence              Δp RMS            Same top p\n"
    "   1    30349.1124 ±  664.9647      -0.08114 ±    0.02426       0.02544 ±    0.00009     0.001 ±  0.000 %     0.000 ±  0.000 %\n"
    "   2    30388.8061 ±  435.9347      -0.08204 ±    0.01857       0.02558 ±    0.00006     0.001 ±  0.000 %     0.000 ±  0.000 %\n"
    "   3    30493.8064 ±  344.4785      -0.07228 ±    0.01468       0.02561 ±    0.00005     0.001 ±  0.000 %     0.000 ±  0.000 %\n"
    "   4    30734.9535 ±  287.4133      -0.05669 ±    0.01214       0.02564 ±    0.00004     0.001 ±  0.000 %     0.000 ±  0.000 %\n"
    "\n"
    "====== Perplexity statistics ======\n"
    "Mean PPL(Q)                   : 30734.953499 ± 287.413333\n"
    "Mean PPL(base)                : 32527.671430 ± 272.390836\n"
    "Mean ln(PPL(Q)/PPL(base))     :  -0.056691 ±   0.012135\n"
    "\n"
    "====== KL divergence statistics ======\n"
    "Mean    KLD:   0.025636 ±   0.000040\n"
    "Maximum KLD:   0.027160\n"
    "99.9%   KLD:   0.027093\n"
    "Median  KLD:   0.025648\n"
    "\n"
    "====== Token probability statistics ======\n"
    "Mean    Δp:  0.000 ± 0.000 %\n"
    "RMS Δp    :  0.001 ± 0.000 %\n"
    "Same top p:  0.000 ± 0.000 %\n"
    "0.02.336.680 I kl_divergence: 1.18 seconds per pass - ETA \n";

// A bottle against its own distributions: the rounding of the kept ones shows as a hair below 0.
const std::string selfRun =
    "0.01.869.805 I kl_divergence: computing over 4 chunks, n_ctx=128, batch_size=2048, n_seq=16\n"
    "Mean PPL(Q)                   : 32527.653334 ± 272.390644\n"
    "Mean PPL(base)                : 32527.671430 ± 272.390836\n"
    "Mean    KLD:  -0.000000 ±   0.000000\n"
    "Maximum KLD:   0.000001\n"
    "99.9%   KLD:   0.000001\n"
    "Median  KLD:  -0.000000\n"
    "RMS Δp    :  0.000 ± 0.000 %\n"
    "Same top p: 100.000 ± 0.000 %\n";

// Doubles are compared exactly on purpose: the parsed text and the literal here are the same
// decimal digits, so both must give the same nearest double. A detour through float or any
// arithmetic on the way would show. The figures are optionals, and an empty one never equals a
// number, so each comparison also proves that the figure was found.
TEST(ProofRules, FiguresOfEachKindOfRun) {
    ProofFigures p = readProofOutput(perplexityRun);
    EXPECT_EQ(p.chunks, 6);
    EXPECT_EQ(p.ppl, 32575.8861);
    EXPECT_EQ(p.pplError, 236.47202);
    // Figures that this kind of run does not print stay empty instead of becoming 0, because 0 is
    // a real result elsewhere, as the same-top share of the divergence run shows.
    EXPECT_FALSE(p.kld || p.sameTop || p.referencePpl || p.tokensNeeded);
    EXPECT_FALSE(p.loadFailed);

    ProofFigures d = readProofOutput(divergenceRun);
    EXPECT_EQ(d.chunks, 4);
    EXPECT_EQ(d.ppl, 30734.953499);
    EXPECT_EQ(d.pplError, 287.413333);
    EXPECT_EQ(d.referencePpl, 32527.671430);
    EXPECT_EQ(d.referencePplError, 272.390836);
    EXPECT_EQ(d.kld, 0.025636);
    EXPECT_EQ(d.kldError, 0.000040);
    EXPECT_EQ(d.kldMax, 0.027160);
    EXPECT_EQ(d.kld99, 0.027093);
    EXPECT_EQ(d.kldMedian, 0.025648);
    EXPECT_EQ(d.rmsDeltaP, 0.001);
    EXPECT_EQ(d.rmsDeltaPError, 0.0);
    // A measured zero: the optional must hold 0.0, not be empty.
    EXPECT_EQ(d.sameTop, 0.0);
    EXPECT_EQ(d.sameTopError, 0.0);
    EXPECT_FALSE(d.loadFailed);

    ProofFigures self = readProofOutput(selfRun);
    EXPECT_EQ(self.kld, 0.0);
    // -0.0 equals 0.0 in a comparison, so the check above passes with either sign; only signbit
    // tells them apart. The output says "-0.000000", which parses to a negative zero unless the
    // sign is dropped.
    EXPECT_FALSE(std::signbit(*self.kld)) << "no -0 in a record";
    EXPECT_EQ(self.kldMedian, 0.0);
    EXPECT_FALSE(std::signbit(*self.kldMedian));
    EXPECT_EQ(self.kldMax, 0.000001);
    EXPECT_EQ(self.sameTop, 100.0);

    ProofFigures shortText = readProofOutput(
        "0.01.291.736 I perplexity: tokenization took 0.157 ms\n"
        "0.01.291.737 E perplexity: you need at least 256 tokens to evaluate perplexity with a context of 128\n"
        "0.01.291.737 E perplexity: the data file you provided tokenizes to only 7 tokens\n");
    // The number wanted is the 256 the engine asks for, twice the context of 128, not the 7 tokens
    // the text really has, which stands on the next line.
    EXPECT_EQ(shortText.tokensNeeded, 256);
    EXPECT_FALSE(shortText.ppl);

    ProofFigures broken = readProofOutput("0.00.088.378 E llama_model_load_from_file_impl: failed to load model\n"
                                          "0.00.088.422 E llama_perplexity: unable to load model\n");
    EXPECT_TRUE(broken.loadFailed);
    EXPECT_FALSE(broken.ppl);
}

// A divergence run whose closing lines were lost: the row of the last chunk stands in for the summary, and
// only that row (a cut before it leaves the figures missing, so that the run is made again).
TEST(ProofRules, ADivergenceRunCutShortTakesItsLastRow) {
    // The output is kept up to, but not including, the marker; figures tells whether what is left
    // must still give a full result.
    struct Case { const char * cutBefore; bool figures; };
    // The first cut also takes the newline that ends row 4, so a complete last row must count
    // without one. The second keeps the summary's PPL but loses the reference's; the third keeps
    // both and loses the divergence. The last leaves rows 1 to 3 of the 4 chunks announced.
    const std::vector<Case> cases = {
        {"\n\n====== Perplexity statistics", true},
        {"Mean PPL(base)", true},
        {"====== KL divergence statistics", true},
        {"   4    30734", false},
    };
    for (const Case & c : cases) {
        ProofFigures f = readProofOutput(divergenceRun.substr(0, divergenceRun.find(c.cutBefore)));
        SCOPED_TRACE(c.cutBefore);
        if (!c.figures) {
            // Row 3 is whole and readable here, but its running means cover three chunks of four
            // and must not pass as the result.
            EXPECT_FALSE(f.ppl || f.kld || f.sameTop);
            continue;
        }
        // The lines below dereference these optionals, so a missing one has to end the test here.
        ASSERT_TRUE(f.ppl && f.referencePpl && f.kld && f.sameTop && f.rmsDeltaP);
        EXPECT_NEAR(*f.ppl, 30734.953499, 0.01);
        // Where the base line is lost, the reference is the row's PPL divided by e to the ln
        // ratio: 30734.9535 / exp(-0.05669) is about 32527.65, against 32527.67 printed. The ratio
        // is rounded to five decimals, which moves the result by some 0.16 at most, well inside
        // the tolerance of about 3.25.
        EXPECT_NEAR(*f.referencePpl, 32527.671430, 32527.67 * 1e-4);  // from the rounded ln ratio
        // The row's 0.02564 is 0.000004 away from the summary's 0.025636, so the tolerance accepts
        // either source.
        EXPECT_NEAR(*f.kld, 0.025636, 1e-5);
        EXPECT_EQ(f.kldError, 0.00004);
        EXPECT_EQ(f.rmsDeltaP, 0.001);
        EXPECT_EQ(f.sameTop, 0.0);
        EXPECT_EQ(f.sameTopError, 0.0);
    }
    // the summary's own figures win where they came through
    ProofFigures part = readProofOutput(divergenceRun.substr(0, divergenceRun.find("Mean ln(PPL")));
    // Exact equality is the point: a reference worked out from row 4 would be near 32527.65 and
    // fail, and so would the row's own PPL of 30734.9535 on the next line.
    EXPECT_EQ(part.referencePpl, 32527.671430);
    EXPECT_EQ(part.ppl, 30734.953499);
}

// The program's last lines can be lost when it ends: the sentence comes from the exit status, the numbers from
// what was printed.
TEST(ProofRules, FailuresAsSentences) {
    const std::string tooShort = "0.01.291.737 E perplexity: you need at least 256 tokens to evaluate perplexity with a context of 128\n";
    const std::string cutShort = "0.00.650.941 I cmn          init: llama threadpool init, n_threads = 2\n";
    const std::string unloadable = "0.00.088.422 E llama_perplexity: unable to load model\n";
    const std::string badBase = "0.01.0 E kl_divergence: /k/x.logits does not look like a file containing log-probabilities\n";
    struct Case { std::string output; int exit; ProofRun run; std::string sentence; };
    const std::string shortSentence = "the text is too short for one chunk: a context of 128 needs 256 tokens";
    // Exit status 0 without figures does not mean success. If the output never reached the line
    // that announces the chunks, the text is taken as too short; the last case has that line, so
    // the text was long enough and the last line printed is quoted instead. Status 1 means a
    // failed load even with no output at all, while another status with nothing printed is
    // reported by its number.
    const std::vector<Case> cases = {
        {tooShort, 0, ProofRun::perplexity, shortSentence},
        {cutShort, 0, ProofRun::perplexity, shortSentence},
        {cutShort, 0, ProofRun::saveReference, shortSentence},
        {unloadable, 1, ProofRun::perplexity, "the bottle could not be loaded"},
        {"", 1, ProofRun::divergence, "the bottle could not be loaded"},
        {badBase, 0, ProofRun::divergence, "proof failed: 0.01.0 E kl_divergence: /k/x.logits does not look like a file containing log-probabilities"},
        {"", 134, ProofRun::perplexity, "proof failed: llama-perplexity ended with status 134"},
        // every chunk measured, the closing lines lost
        {"0.02.240.155 I perplexity: calculating perplexity over 6 chunks, n_ctx=128, batch_size=2048, n_seq=16\n", 0,
         ProofRun::perplexity, "proof failed: 0.02.240.155 I perplexity: calculating perplexity over 6 chunks, n_ctx=128, batch_size=2048, n_seq=16"},
    };
    // The 128 is the context the run was given. The sentence for cutShort can only get its numbers
    // from there, since that output names neither 128 nor 256.
    for (const Case & c : cases)
        EXPECT_EQ(proofFailure(c.output, c.exit, c.run, 128), c.sentence) << c.output << " / " << c.exit;
}

TEST(ProofRules, EngineVersionFromItsLine) {
    EXPECT_EQ(engineVersionOf("version: 0.4.0-dev (build 1, commit 80fb11a)\nbuilt with GNU 12.2.0 for Linux x86_64\n"),
              "0.4.0-dev (build 1, commit 80fb11a)");
    // The version line need not come first, and a carriage return at its end must not stay in the
    // result.
    EXPECT_EQ(engineVersionOf("load_backend: loaded CPU backend\r\nversion: 7 (abc)\r\n"), "7 (abc)");
    // The word "version" inside an error is no version line; the answer is then an empty string.
    EXPECT_EQ(engineVersionOf("error: invalid parameter for argument: --version\n"), "");
}

// Every running figure comes out once, in order, however the output is cut into pieces.
TEST(ProofRules, RunningFiguresFromOutputCutAnywhere) {
    // A divergence row yields a step with its chunk number but no PPL, although the table has a
    // PPL column; hence the nullopt entries.
    struct Case { const std::string * output; std::vector<int> chunks; std::vector<std::optional<double>> ppl; };
    const std::vector<Case> cases = {
        {&perplexityRun, {1, 2, 3, 4, 5, 6}, {32912.2957, 32988.8032, 32781.0120, 32529.7794, 32431.5503, 32575.8861}},
        {&divergenceRun, {1, 2, 3, 4}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case & c : cases) {
        // One byte at a time cuts every number and every multi-byte sign; the last size hands over
        // the whole output at once. A figure such as "[1]32912.2957," must not come out as 32912.2
        // because the piece ended there.
        for (size_t piece : {size_t(1), size_t(3), size_t(17), c.output->size()}) {
            // Carries the unfinished text from one call to the next, so it has to live across all
            // pieces of one output and start empty for each new size.
            std::string pending;
            std::vector<ProofStep> steps;
            for (size_t at = 0; at < c.output->size(); at += piece) {
                std::string cut = c.output->substr(at, piece);
                for (const ProofStep & s : readProofSteps(pending, cut.data(), cut.size())) steps.push_back(s);
            }
            std::vector<int> chunks;
            std::vector<std::optional<double>> ppl;
            for (const ProofStep & s : steps) {
                chunks.push_back(s.chunk);
                ppl.push_back(s.ppl);
            }
            EXPECT_EQ(chunks, c.chunks) << "pieces of " << piece;
            EXPECT_EQ(ppl, c.ppl) << "pieces of " << piece;
        }
    }
}

// The empty text gives the algorithm's starting value, and the longer ones check the order of xor
// and multiply. The result is a string of 16 lower-case hex digits.
TEST(ProofRules, TextHashIsFnv1a64) {
    // the published test vectors of FNV-1a 64
    EXPECT_EQ(textHash(""), "cbf29ce484222325");
    EXPECT_EQ(textHash("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(textHash("foobar"), "85944171f73967e8");
}

TEST(ProofRules, HistoryKeepsFortyOfConcurrentResults) {
    testkit::TempDir dir;
    // The history's file is looked up under this global, so it must point to the temporary
    // directory before the first call that reads or records.
    dataDir = dir.path();
    // A file cut off in the middle of a string reads as an empty history, and the recordings below
    // must still succeed over it.
    testkit::write_file(dir / "proof.json", "[{\"cut");
    EXPECT_EQ(proofHistory(), Json::array());

    // Fifty results are more than the history keeps, so the threads compete over trimming as well
    // as appending.
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(recordProof(Json{{"model", "m"}, {"at", i}})); });
    for (auto & t : threads) t.join();
    Json list = proofHistory();
    ASSERT_EQ(list.size(), proofHistoryKept);
    // Which results survive depends on how the threads were scheduled, so only their being
    // distinct is checked: an entry stored twice would make the set smaller than the list.
    std::set<int> seen;
    for (const Json & r : list) seen.insert(r["at"].get<int>());
    EXPECT_EQ(seen.size(), proofHistoryKept);
    EXPECT_EQ(Json::parse(testkit::read_file(dir / "proof.json")), list);
    // Once all writers are done, no temporary file may be left beside the history.
    EXPECT_FALSE(std::filesystem::exists(dir / "proof.json.tmp"));
}

}  // namespace

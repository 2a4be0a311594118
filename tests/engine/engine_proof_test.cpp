// Proofs through the real `cuvara` and the real llama-perplexity on fixture models: the figure the job reports
// is the one the program prints when run directly, progress, cancel, the history across a restart, divergence
// with its cached reference distributions, and the refusals and failures with their sentences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "../cellar/cellar_support.h"

using namespace cellartest;
using hosttest::childrenNamed;
using hosttest::waitGone;
using testkit::read_file;
using testkit::write_file;

namespace {

// The kernel keeps 15 bytes of a program's name.
const std::vector<std::string> perplexityNames = {"llama-perplexit"};

// The host's llama-perplexity runs: its children on Linux. Wine's processes are nobody's children, and the
// program's file arguments go in short form there, so they are told by the engine folder the program was started
// from (the test's engine runs one at a time).
std::vector<int> perplexityRuns(Host & h) {
    if (hosttest::windowsHost()) {
        std::filesystem::path exe = getenv("CUVARA_TEST_WINDOWS_HOST");
        std::string folder = hosttest::hostPath(exe.parent_path() / "engine");
        std::replace(folder.begin(), folder.end(), '/', '\\');
        return hosttest::processesNamed(perplexityNames, folder + "\\llama-perplexity.exe");
    }
    return childrenNamed(h.process().pid(), perplexityNames);
}

std::string sampleText() { return testkit::engine_dir() + "/samples/jargon-file.txt"; }

// The host's cache folder is the throw-away home's.
hosttest::Env ownCache() { return {{"XDG_CACHE_HOME", ""}}; }
std::string cacheOf(Host & h) { return h.home() + "/.cache/Cuvara/proof"; }

std::vector<std::string> filesIn(const std::string & dir) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto & e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string model(Host & h, const std::string & name, uint64_t seed, const std::string & vocab = "llama-spm") {
    mkdirs(cellar(h));
    tiny::ModelSpec spec = smallSpec(seed);
    spec.vocab = vocab;
    return testkit::make_model(cellar(h), name, spec);
}

json args(const std::string & path, const std::string & text, int chunks) {
    return json{{"path", hostPath(path)}, {"text", hostPath(text)}, {"ctx", 128}, {"chunks", chunks},
                {"threads", 2}, {"gpu", "off"}};
}

// Runs a proof to its end; the job's last record.
json prove(Host & h, const json & a) {
    json r = h.call("cuvara.proof", a);
    EXPECT_EQ(r["ok"], true) << r;
    if (r["ok"] != true) return json();
    return waitJob(h, r["value"], 300s);
}

// Whole lines of the sample from byte `from` on, about `bytes` of them (a cut never splits a character).
std::string sampleLines(size_t from, size_t bytes) {
    std::string all = read_file(sampleText());
    size_t begin = from == 0 ? 0 : all.find('\n', from) + 1;
    size_t end = all.rfind('\n', begin + bytes);
    return all.substr(begin, end + 1 - begin);
}

uint64_t fnv1a(const std::string & bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

TEST(Proof, ReportsTheProgramsOwnFigureWithProgressAndKeepsItsHistoryAcrossARestart) {
    // a home of the test's own, so that it outlives the first host
    testkit::TempDir home;
    const hosttest::Env env = {{"HOME", home.path()}, {"XDG_DATA_HOME", home.path() + "/.local/share"}, {"XDG_CACHE_HOME", ""}};
    std::optional<Host> h(std::in_place, env);
    hosttest::Stream s(h->port(), h->token());
    ASSERT_TRUE(s.waitHello(5s));
    mkdirs(home.path() + "/Cuvara/Cellar");
    std::string a = testkit::make_model(home.path() + "/Cuvara/Cellar", "plain.gguf", smallSpec(1));

    json r = h->call("cuvara.proof", args(a, sampleText(), 6));
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    EXPECT_EQ(id.rfind("proof-", 0), 0u);
    json end = waitJob(*h, id, 300s);
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["title"], "plain");
    const json & res = end["result"];
    EXPECT_EQ(res["model"], "plain");
    EXPECT_EQ(res["path"], hostPath(a));
    EXPECT_EQ(res["text"], "jargon-file.txt");
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(read_file(sampleText()))));
    EXPECT_EQ(res["text_hash"], hash);
    EXPECT_EQ(res["ctx"], 128);
    EXPECT_EQ(res["chunks"], 6);
    EXPECT_EQ(res["tokens"], 6 * 128);
    EXPECT_TRUE(res["secs"].is_number());
    testkit::RunResult version = testkit::run({testkit::engine_dir() + "/llama-perplexity", "--version"});
    std::smatch v;
    std::string said = version.out + version.err;
    ASSERT_TRUE(std::regex_search(said, v, std::regex(R"(version: ([^\n]+))"))) << said;
    EXPECT_EQ(res["engine"], v[1].str());
    EXPECT_FALSE(res.contains("kld"));

    // the same arguments given to the program directly print the same figure
    testkit::RunResult direct = testkit::run({testkit::engine_dir() + "/llama-perplexity", "-m", a, "-f", sampleText(),
                                              "-c", "128", "-t", "2", "-ngl", "0", "--chunks", "6"}, 300s);
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::smatch m;
    std::string printed = direct.out + direct.err;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(Final estimate: PPL = ([0-9.]+) \+/- ([0-9.]+))"))) << printed;
    EXPECT_EQ(res["ppl"].get<double>(), std::stod(m[1])) << res;
    EXPECT_EQ(res["ppl_error"].get<double>(), std::stod(m[2])) << res;

    // progress: every chunk's running figure, in order, out of the chunks asked for
    std::vector<int> done;
    for (const json & e : jobEvents(s, id))
        if (e["state"] == "running" && e.contains("done")) {
            done.push_back(e["done"]);
            EXPECT_EQ(e["total"], 6) << e;
            EXPECT_EQ(e["stage"], "measuring") << e;
            EXPECT_GT(e["ppl"].get<double>(), 0) << e;
        }
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    json history = h->call("cuvara.proofHistory")["value"];
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0], res);

    h.reset();
    Host again(env);
    EXPECT_EQ(again.call("cuvara.proofHistory")["value"], history);
}

TEST(Proof, CancelEndsTheProgram) {
    Host h(ownCache());
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    mkdirs(cellar(h));
    tiny::ModelSpec spec;
    spec.n_layer = 8;
    spec.type = GGML_TYPE_F16;
    std::string big = testkit::make_model(cellar(h), "slow.gguf", spec);
    json a = args(big, sampleText(), 0);
    a["ctx"] = 512;
    json r = h.call("cuvara.proof", a);
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    std::vector<int> running;
    ASSERT_TRUE(wait_for([&] {
        running = perplexityRuns(h);
        return !running.empty();
    }, 60s));
    EXPECT_EQ(h.call("cuvara.cancel", {{"id", id}})["ok"], true);
    json end = waitJob(h, id, 60s);
    EXPECT_EQ(end["state"], "cancelled") << end;
    for (int pid : running) EXPECT_TRUE(waitGone(pid, 30s)) << pid;
    EXPECT_TRUE(perplexityRuns(h).empty());
    EXPECT_EQ(h.call("cuvara.proofHistory")["value"], json::array());
}

// The stages a job went through, each once, in order.
std::vector<std::string> stagesOf(hosttest::Stream & s, const std::string & id) {
    std::vector<std::string> out;
    for (const json & e : jobEvents(s, id))
        if (e.contains("stage") && (out.empty() || out.back() != e["stage"])) out.push_back(e["stage"]);
    return out;
}

TEST(Proof, DivergenceIsZeroAgainstItselfAndKeepsTheReferenceUntilAFileChanges) {
    Host h(ownCache());
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    std::string a = model(h, "grape.gguf", 1);
    std::string b = model(h, "blend.gguf", 2);
    std::string text = h.home() + "/text.txt";
    write_file(text, sampleLines(0, 20000));

    json self = args(a, text, 4);
    self["reference"] = hostPath(a);
    json r = h.call("cuvara.proof", self);
    ASSERT_EQ(r["ok"], true) << r;
    json end = waitJob(h, r["value"], 300s);
    ASSERT_EQ(end["state"], "done") << end;
    const json & same = end["result"];
    EXPECT_EQ(same["reference"], "grape");
    EXPECT_EQ(same["kld"].get<double>(), 0.0) << same;
    EXPECT_EQ(same["same_top"].get<double>(), 100.0) << same;
    EXPECT_NEAR(same["ppl"].get<double>(), same["reference_ppl"].get<double>(), same["ppl_error"].get<double>()) << same;
    EXPECT_EQ(stagesOf(s, r["value"]), (std::vector<std::string>{"reference", "measuring"}));
    std::vector<std::string> cached = filesIn(cacheOf(h));
    ASSERT_EQ(cached.size(), 2u) << testing::PrintToString(cached);

    // another bottle against the same reference: the distributions come from the cache
    json other = args(b, text, 4);
    other["reference"] = hostPath(a);
    r = h.call("cuvara.proof", other);
    ASSERT_EQ(r["ok"], true) << r;
    end = waitJob(h, r["value"], 300s);
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_GT(end["result"]["kld"].get<double>(), 0.0) << end;
    EXPECT_LT(end["result"]["same_top"].get<double>(), 100.0) << end;
    EXPECT_EQ(stagesOf(s, r["value"]), (std::vector<std::string>{"measuring"}));
    EXPECT_EQ(filesIn(cacheOf(h)), cached);

    // the text changes: the next proof of anything drops the stale distributions
    write_file(text, sampleLines(20000, 20000));
    end = prove(h, args(b, sampleText(), 2));
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_EQ(filesIn(cacheOf(h)), std::vector<std::string>{});

    // the reference changes: measured again
    r = h.call("cuvara.proof", other);
    ASSERT_EQ(r["ok"], true) << r;
    end = waitJob(h, r["value"], 300s);
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_GT(end["result"]["kld"].get<double>(), 0.0) << "the reference's run measured the reference: " << end;
    EXPECT_EQ(stagesOf(s, r["value"]), (std::vector<std::string>{"reference", "measuring"}));
    model(h, "grape.gguf", 3);
    r = h.call("cuvara.proof", other);
    ASSERT_EQ(r["ok"], true) << r;
    end = waitJob(h, r["value"], 300s);
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_GT(end["result"]["kld"].get<double>(), 0.0) << end;
    EXPECT_EQ(stagesOf(s, r["value"]), (std::vector<std::string>{"reference", "measuring"}));
    EXPECT_EQ(filesIn(cacheOf(h)).size(), 2u);
}

// Refused by the call itself: no job, no program started.
TEST(Proof, RefusesBeforeAnythingRuns) {
    Host h(ownCache());
    std::string a = model(h, "one.gguf", 1);
    std::string foreign = model(h, "foreign.gguf", 1, "gpt-2");
    std::string latin1 = h.home() + "/latin1.txt";
    write_file(latin1, "caf\xe9 au lait\n");
    struct Case { std::string what; json call; std::string error; };
    json vocab = args(a, sampleText(), 2);
    vocab["reference"] = hostPath(foreign);
    const std::vector<Case> cases = {
        {"vocabularies differ", vocab, "these bottles have different vocabularies, so they cannot be compared token by token"},
        {"text not UTF-8", args(a, latin1, 2), "the text is not UTF-8"},
        {"text missing", args(a, h.home() + "/nothing.txt", 2), "the text cannot be read"},
        {"a folder for the text", args(a, h.home(), 2), "the text cannot be read"},
        {"not a bottle", args(h.home() + "/x.txt", sampleText(), 2), "not a .gguf file"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(h.call("cuvara.proof", c.call), (json{{"ok", false}, {"error", c.error}})) << c.what;
    }
    json jobs = h.call("cuvara.jobs")["value"];  // held: a loop over a member of the call's temporary would read freed memory
    for (const json & j : jobs) EXPECT_NE(j["kind"], "proof") << j;
    EXPECT_TRUE(perplexityRuns(h).empty());
}

// The program runs and refuses: the job ends in error with a sentence.
TEST(Proof, FailuresEndTheJobWithASentence) {
    Host h(ownCache());
    std::string a = model(h, "fine.gguf", 1);
    std::string shortText = h.home() + "/short.txt";
    write_file(shortText, "Only a few words here.\n");
    std::string broken = cellar(h) + "/broken.gguf";
    write_file(broken, std::string("GGUF\x03\0\0\0", 8) + std::string(4096, '\x01'));
    struct Case { std::string what; json call; std::string error; };
    const std::vector<Case> cases = {
        {"text too short", args(a, shortText, 0), "the text is too short for one chunk: a context of 128 needs 256 tokens"},
        {"bottle does not load", args(broken, sampleText(), 2), "the bottle could not be loaded"},
    };
    for (const Case & c : cases) {
        json end = prove(h, c.call);
        EXPECT_EQ(end["state"], "error") << c.what << ": " << end;
        EXPECT_EQ(end["error"], c.error) << c.what;
    }
    EXPECT_EQ(h.call("cuvara.proofHistory")["value"], json::array());
}

TEST(Proof, SaysSoWhenTheEngineHasNoProgram) {
    testkit::TempDir bin;
    Host h({{"CUVARA_BIN", bin.path()}, {"XDG_CACHE_HOME", ""}});
    std::string a = model(h, "any.gguf", 1);
    EXPECT_EQ(h.call("cuvara.proof", args(a, sampleText(), 2)),
              (json{{"ok", false}, {"error", "llama-perplexity is missing from the engine folder"}}));
    // no text named: the sample beside the missing program is missing too
    EXPECT_EQ(h.call("cuvara.proof", {{"path", hostPath(a)}}),
              (json{{"ok", false}, {"error", "the sample text is missing from the engine folder"}}));
}

}  // namespace

// Blends and random recipes through HTTP against the real host and the real fuse tool on fixture models.
#include <gtest/gtest.h>

#include "../cellar/cellar_support.h"

using namespace cellartest;
using testkit::read_file;
using testkit::write_file;

namespace {

// Two small models of one family in a host's cellar; returns their paths.
std::vector<std::string> twoGrapes(Host & h, const std::string & a = "base.gguf", const std::string & b = "other.gguf") {
    mkdirs(cellar(h));
    copyFile(smallModel(), cellar(h) + "/" + a);
    // Both statics last for the whole test process, so the second model is built once and copied
    // into each host's cellar. `dir` has to come first, because the initializer of `second` writes
    // into it.
    static testkit::TempDir dir;
    static std::string second = testkit::make_model(dir.path(), "second.gguf", smallSpec(2));
    copyFile(second, cellar(h) + "/" + b);
    // These are this machine's paths, fit for opening files directly. Requests and comparisons
    // with the host's answers go through hostPath or shown. The order matters to callers, which
    // use index 0 as the first grape.
    return {cellar(h) + "/" + a, cellar(h) + "/" + b};
}

std::string fuseTool() { return testkit::engine_dir() + "/cuvara-fuse"; }

using hosttest::hostPath;

// Paths of this machine as the host names them.
json shown(const std::vector<std::string> & paths) {
    // Starting from an array rather than a default json keeps an empty input as [] instead of
    // null.
    json out = json::array();
    for (const auto & p : paths) out.push_back(hostPath(p));
    return out;
}

TEST(Blend, RunsToDoneAndTheBottleListsWithItsRecipe) {
    Host h;
    // The stream is opened, and its hello awaited, before the blend is requested, so that the
    // job's early updates are there to be checked further down.
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    auto grapes = twoGrapes(h);
    const std::string recipe = "name ignored\n  out f16\n# a comment\nname\ndefault linear 0.6,0.4";
    // The two sources are written differently on purpose, one with ~ and one as a full path, and
    // both must resolve to the cellar files. The spaces around the name must be gone from the
    // title, the file name and the recipe.
    json r = h.call("cuvara.blend", {{"sources", {"~/Cuvara/Cellar/base.gguf", hostPath(grapes[1])}},
                                     {"type", "q8_0"},
                                     {"name", "  My blend  "},
                                     {"seed", 7},
                                     {"recipe", recipe}});
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(id.rfind("blend-", 0), 0u);
    json end = waitJob(h, id);
    const std::string out = cellar(h) + "/My blend.gguf";
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["kind"], "blend");
    EXPECT_EQ(end["title"], "My blend");
    EXPECT_EQ(end["out"], hostPath(out));
    EXPECT_EQ(end["path"], hostPath(out));
    EXPECT_EQ(end["sources"], shown(grapes)) << "every grape, resolved, in order";
    EXPECT_EQ(end["done"], 100);
    EXPECT_EQ(end["total"], 100);
    EXPECT_EQ(end["message"], "ok");
    const json & res = end["result"];
    EXPECT_GT(res["tensors"].get<long long>(), 0) << res;
    EXPECT_GT(res["params"].get<long long>(), 0);
    EXPECT_EQ(res["fallback"], 0);
    EXPECT_EQ(res["alone"], 0) << "every tensor had a grape besides the base";
    EXPECT_EQ(res["layers"], 2);
    EXPECT_EQ(res["bytes"].get<long long>(), static_cast<long long>(std::filesystem::file_size(out)));
    EXPECT_TRUE(res["secs"].is_number_float());
    EXPECT_FALSE(exists(out + ".tmp"));

    // progress came as job updates with a stage
    ASSERT_TRUE(wait_for([&] { auto e = jobEvents(s, id); return !e.empty() && e.back()["state"] == "done"; }, 10s));
    // Without this flag the loop below would pass even if no update carried a stage, since its
    // checks run only for those that do.
    bool sawProgress = false;
    for (const json & e : jobEvents(s, id))
        if (e["state"] == "running" && e.contains("stage")) {
            sawProgress = true;
            EXPECT_EQ(e["total"], 100);
            EXPECT_GE(e["done"].get<int>(), 5);
            EXPECT_FALSE(e["stage"].get<std::string>().empty());
            EXPECT_NE(e["stage"].get<std::string>().back(), ' ');
        }
    EXPECT_TRUE(sawProgress);

    // the new bottle is listed with the recipe the host assembled
    json l = h.call("cuvara.cellar");
    json mine;
    for (const json & b : l["value"]["bottles"])
        if (b["path"] == hostPath(out)) mine = b;
    // `mine` stays null when no listed path matches, so this stops the test before the fields are
    // read and prints the whole listing.
    ASSERT_TRUE(mine.is_object()) << l;
    EXPECT_EQ(mine["inCellar"], true);
    EXPECT_EQ(mine["title"], "") << "the script's bare name line is kept and, coming last, empties the name";
    EXPECT_EQ(mine["ftype"], "7");
    // The host's name, out and seed lines come first. Of the script's five lines, "name ignored"
    // and "  out f16" are dropped because they carry a value, while the comment, the bare "name"
    // and the default line stay: six lines in all.
    EXPECT_EQ(mine["cuvara_recipe"], "name My blend\nout q8_0\nseed 7\n# a comment\nname\ndefault linear 0.6,0.4");
}

TEST(Blend, DefaultsAndTheEightyByteName) {
    Host h;
    auto grapes = twoGrapes(h);
    // The name is left out to get the default one. The seed "abc" is not an integer, so the
    // assembled recipe checked below has no seed line and the call still succeeds.
    json keep = h.call("cuvara.blend", {{"sources", shown(grapes)}, {"type", "keep"}, {"seed", "abc"},
                                        {"recipe", "default linear 0.5,0.5"}});
    ASSERT_EQ(keep["ok"], true) << keep;
    json end = waitJob(h, keep["value"]);
    ASSERT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["title"], "Cuvara blend");
    EXPECT_EQ(end["path"], hostPath(cellar(h) + "/Cuvara blend.gguf"));
    json report = h.call("cuvara.inspect", {{"path", end["path"]}})["value"];
    EXPECT_EQ(report["cuvara_recipe"], "name Cuvara blend\nout keep\ndefault linear 0.5,0.5");

    // a second blend of the same name takes the next free name
    json again = waitJob(h, h.call("cuvara.blend", {{"sources", shown(grapes)}, {"recipe", "default pick 1"}})["value"]);
    EXPECT_EQ(again["path"], hostPath(cellar(h) + "/Cuvara blend-2.gguf")) << again;

    // two blends of one name started together write two files: the first one's name is held while it runs
    json t1 = h.call("cuvara.blend", {{"sources", shown(grapes)}, {"name", "twin"}, {"recipe", "default pick 0"}});
    // Sent before the first job is waited for. Waiting in between would only repeat the check
    // above, where a finished file already occupies the name.
    json t2 = h.call("cuvara.blend", {{"sources", shown(grapes)}, {"name", "twin"}, {"recipe", "default pick 1"}});
    json e1 = waitJob(h, t1["value"]), e2 = waitJob(h, t2["value"]);
    EXPECT_EQ(e1["state"], "done") << e1;
    EXPECT_EQ(e2["state"], "done") << e2;
    EXPECT_EQ(e1["out"], hostPath(cellar(h) + "/twin.gguf"));
    EXPECT_EQ(e2["out"], hostPath(cellar(h) + "/twin-2.gguf"));

    // 100 one-byte letters must come back as 80. The limit applies to the name before the
    // extension is added, so the file name itself is 85 characters long. The recipe's name line
    // carries the cut name too.
    std::string longName(100, 'n');
    json cut = waitJob(h, h.call("cuvara.blend", {{"sources", shown(grapes)}, {"name", longName}, {"recipe", "default pick 0"}})["value"]);
    ASSERT_EQ(cut["state"], "done") << cut;
    EXPECT_EQ(cut["title"], std::string(80, 'n'));
    EXPECT_EQ(cut["path"], hostPath(cellar(h) + "/" + std::string(80, 'n') + ".gguf"));
    report = h.call("cuvara.inspect", {{"path", cut["path"]}})["value"];
    // No type was sent with this request, so the out line also shows that q8_0 is the default.
    EXPECT_EQ(report["cuvara_recipe"], "name " + std::string(80, 'n') + "\nout q8_0\ndefault pick 0");
}

TEST(Blend, ArgumentErrorsCreateNoJob) {
    Host h;
    auto grapes = twoGrapes(h);
    struct Case { json args; std::string error; };
    // A plain string for sources counts as no sources, even when it names a real model. One bad
    // entry after a good one, whether a missing file or a number, refuses the whole call.
    // Precision names are matched by exact case: "q4_K" is refused although "q4_k" is a valid
    // type.
    const std::vector<Case> cases = {
        {json::object(), "pick at least one grape"},
        {{{"sources", json::array()}}, "pick at least one grape"},
        {{{"sources", hostPath(grapes[0])}}, "pick at least one grape"},
        {{{"sources", {hostPath(grapes[0]), "~/nothing.gguf"}}}, "not a .gguf file"},
        {{{"sources", {hostPath(grapes[0]), 12}}}, "not a .gguf file"},
        {{{"sources", shown(grapes)}, {"type", "Q8_0"}}, "unknown precision"},
        {{{"sources", shown(grapes)}, {"type", "q4_K"}}, "unknown precision"},
        {{{"sources", {"~/nothing.gguf"}}, {"type", "bogus"}}, "not a .gguf file"},  // sources are checked first
    };
    for (const Case & c : cases)
        EXPECT_EQ(h.call("cuvara.blend", c.args), (json{{"ok", false}, {"error", c.error}})) << c.args;
    // The host was started for this test alone, so an empty list proves that none of the refused
    // calls left a job behind.
    EXPECT_TRUE(h.call("cuvara.jobs")["value"].empty());
}

// A recipe the tool refuses: the job ends "error" with the tool's own verdict message, the counts line
// read back, and nothing left at the output path.
TEST(Blend, FailingRecipeEndsWithTheToolsVerdict) {
    Host h;
    auto grapes = twoGrapes(h);
    const std::string recipe = "default linear 0.5,0.5\nlayers 0-1 frobnicate 3";
    json r = h.call("cuvara.blend", {{"sources", shown(grapes)}, {"name", "broken"}, {"recipe", recipe}});
    // A faulty recipe is not an argument error: the call still returns a job id, and the refusal
    // shows only in how the job ends.
    ASSERT_EQ(r["ok"], true) << r;
    json end = waitJob(h, r["value"]);
    EXPECT_EQ(end["state"], "error") << end;

    const std::string out = cellar(h) + "/broken.gguf";
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out + ".tmp"));
    testkit::TempDir tmp;
    // The tool is run directly on the same grapes with the text the host would assemble, so the
    // expected message comes from the tool itself and its wording is not fixed here.
    auto direct = testkit::run({fuseTool(), "-e", "name broken\nout q8_0\n" + recipe, "-o", tmp / "x.gguf", grapes[0], grapes[1]});
    EXPECT_EQ(direct.status, 2);
    size_t at = direct.out.find("FAILED: ");
    ASSERT_NE(at, std::string::npos) << direct.out;
    // Skips the 8 characters of "FAILED: " and takes the rest of that line. If no newline follows,
    // the count becomes huge and substr simply runs to the end of the output.
    std::string verdict = direct.out.substr(at + 8, direct.out.find('\n', at) - at - 8);
    // This prefix is 15 characters long, which is what substr(15) removes below before the
    // script's own line number is put in its place. A different prefix must stop the test here, or
    // the cut would fall in the wrong place.
    ASSERT_EQ(verdict.rfind("recipe line 4: ", 0), 0u) << verdict;
    // the tool counts the host's name and out lines; the person wrote the fault on the script's line 2
    EXPECT_EQ(end["error"], "script line 2: " + verdict.substr(15));
    EXPECT_TRUE(end["result"].is_object());
    // The counts are expected in the result exactly when the direct run printed them, so the check
    // holds whether or not the tool gets far enough to count.
    EXPECT_EQ(end["result"].contains("tensors"), direct.out.find("tensors=") != std::string::npos) << end;
}

// Models big enough that the run takes seconds: the cancel is sent after the first progress update and
// lands while the tool is still writing.
TEST(Blend, CancelledHalfwayLeavesNoFile) {
    Host h;
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    // The models are written straight into the cellar here rather than copied by twoGrapes, so the
    // folder must exist first.
    mkdirs(cellar(h));
    std::vector<std::string> grapes;
    for (int i = 0; i < 2; ++i) {
        tiny::ModelSpec spec;
        // Seeds 10 and 11 keep the two models from being built from identical specs.
        spec.seed = 10 + static_cast<uint64_t>(i);
        spec.n_embd = 512;
        spec.n_ff = 2048;
        spec.n_layer = 8;
        grapes.push_back(testkit::make_model(cellar(h), "big" + std::to_string(i) + ".gguf", spec));
    }
    json r = h.call("cuvara.blend", {{"sources", shown(grapes)}, {"type", "q4_k"}, {"name", "halfway"},
                                     {"recipe", "default della 0.2 0.5,0.5"}});
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    ASSERT_TRUE(wait_for([&] {
        for (const json & e : jobEvents(s, id))
            if (e.contains("stage")) return true;
        return false;
    }, 120s));
    // This answer only says that the cancel was accepted. The outcome is read from the job once it
    // has ended.
    EXPECT_EQ(h.call("cuvara.cancel", {{"id", id}})["ok"], true);
    json end = waitJob(h, id, 60s);
    EXPECT_EQ(end["state"], "cancelled") << end;
    EXPECT_LT(end["done"].get<int>(), 100) << "the cancel landed mid-run";
    EXPECT_FALSE(exists(cellar(h) + "/halfway.gguf"));
    EXPECT_FALSE(exists(cellar(h) + "/halfway.gguf.tmp"));
    // Comparing the whole listing also catches a leftover under a name the two checks above do not
    // look for.
    EXPECT_EQ(cellarFiles(h), (std::vector<std::string>{"big0.gguf", "big1.gguf"}));
}

// A tool that dies without a word (a crash cannot be provoked in the real tool on demand): "blend failed".
// The Windows host runs the children suite's helper in its place, which refuses the tool's arguments with
// nothing on standard output and a failing code.
TEST(Blend, SilentCrashIsBlendFailed) {
    testkit::TempDir engine;
    if (hosttest::windowsHost()) {
        const auto exe = std::filesystem::path(getenv("CUVARA_TEST_WINDOWS_HOST")).parent_path();
        std::filesystem::copy_file(exe / "children_helper.exe", engine / "cuvara-fuse.exe");
    } else {
        // $$ is the shell's own process id, so the script ends itself by a signal and prints
        // nothing.
        write_file(engine / "cuvara-fuse", "#!/bin/sh\nkill -SEGV $$\n");
        chmod((engine / "cuvara-fuse").c_str(), 0755);
    }
    // The variable points the host at the folder holding the replacement tool, so that folder has
    // to be filled before the host starts.
    Host h({{"CUVARA_BIN", hostPath(engine.path())}});
    auto grapes = twoGrapes(h);
    json end = waitJob(h, h.call("cuvara.blend", {{"sources", shown(grapes)}, {"name", "crash"}})["value"]);
    EXPECT_EQ(end["state"], "error") << end;
    EXPECT_EQ(end["error"], "blend failed");
    // With no counts printed the result is still an object, only empty, so a reader need not
    // handle null.
    EXPECT_EQ(end["result"], json::object());
}

TEST(Random, MatchesTheToolsDryRun) {
    Host h;
    auto grapes = twoGrapes(h);
    // Gives the tool's complete output for the same grapes in the same order. The host's answer
    // must equal it character for character, final newline included.
    auto tool = [&](const std::string & seed, const std::string & type) {
        auto r = testkit::run({fuseTool(), "--dry", "--random", seed, "--type", type, grapes[0], grapes[1]});
        EXPECT_EQ(r.status, 0);
        return r.out;
    };
    json zero = h.call("cuvara.random", {{"sources", shown(grapes)}, {"seed", 0}});
    ASSERT_EQ(zero["ok"], true) << zero;
    // Seed 0 reaches the tool as 1, and a missing type as q8_0.
    EXPECT_EQ(zero["value"], tool("1", "q8_0"));
    EXPECT_EQ(zero["value"].get<std::string>().rfind("# Cuvara random blend - seed 1\n", 0), 0u);

    EXPECT_EQ(h.call("cuvara.random", {{"sources", shown(grapes)}, {"seed", "42"}, {"type", "f16"}})["value"], tool("42", "f16"));
    // The fraction of a numeric seed is dropped, 9.75 becoming 9. The line above shows that a seed
    // may also come as text.
    EXPECT_EQ(h.call("cuvara.random", {{"sources", shown(grapes)}, {"seed", 9.75}})["value"], tool("9", "q8_0"));

    // without a seed: the current time
    long before = static_cast<long>(time(nullptr));
    std::string now = h.call("cuvara.random", {{"sources", shown(grapes)}})["value"];
    long after = static_cast<long>(time(nullptr));
    // Adding 5 steps over "seed " to the first digit, and stol stops at the end of the number.
    // Clock readings taken before and after the call bound the value, and equality is allowed
    // because all three may fall within one second.
    long seed = std::stol(now.substr(now.find("seed ") + 5));
    EXPECT_GE(seed, before);
    EXPECT_LE(seed, after);

    // Missing and empty sources get a wording of their own here, unlike cuvara.blend, while a path
    // that is no model gets the same message in both calls.
    EXPECT_EQ(h.call("cuvara.random", {{"seed", 1}}), (json{{"ok", false}, {"error", "pick grapes first"}}));
    EXPECT_EQ(h.call("cuvara.random", {{"sources", json::array()}}), (json{{"ok", false}, {"error", "pick grapes first"}}));
    EXPECT_EQ(h.call("cuvara.random", {{"sources", {"~/no.gguf"}}}), (json{{"ok", false}, {"error", "not a .gguf file"}}));
}

}  // namespace

// cuvara-fuse's command line: the argument scan, usage errors and exit codes, dry runs and generated recipes,
// the progress and result lines. Runs the real tool from build/engine where the streams matter.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/random_recipe.h"
#include "testkit.h"

using namespace testkit;
using namespace cuvara;

namespace {

// Checks the tool from two sides. Tests that go through fuse_tool start the built program and
// compare its exit status, standard output and standard error; those after the divider mostly call
// the scanning and printing functions in process. The statuses expected are 0 for finished work, 1
// for a command line that cannot be used and 2 for a failed fusion or an unreadable recipe.
// Expected generated recipes are either the fixed texts below, which pin the generator itself, or
// in-process calls to random_recipe, which pin the source count, depth, seed and type the tool
// passes to it. Tests that need files make their own TempDir, so they share none.
const std::string kUsageText = "usage: cuvara-fuse (-r recipe|-e text|--random seed) -o out.gguf src...\n";

// What data/random_recipe_reference.py prints for two sources, 16 layers, seed 7 and q8_0.
const std::string kSeven =
    "# Cuvara random blend - seed 7\n"
    "name Cuvara Blend 7\n"
    "out q8_0\n"
    "seed 7\n"
    "default linear 0.54,0.46\n"
    "layers 0-2 linear 0.39,0.61\n"
    "layers 3-4 nearswap 0.002\n"
    "layers 5-6 linear 0.26,0.74\n"
    "layers 7-11 chaos 0.06\n"
    "layers 12-13 ties 0.43 0.43,0.57\n"
    "layers 14-15 linear 0.41,0.59\n"
    "tensor *attn_q* slerp 0.34\n"
    "tensor token_embd* pick 0\n"
    "tensor output* pick 0\n"
    "tensor *norm* linear 0.51,0.49\n";

// The same script for two sources, 5 layers (the fixture model's depth), seed 9.
const std::string kNineOnFiveLayers =
    "# Cuvara random blend - seed 9\n"
    "name Cuvara Blend 9\n"
    "out q8_0\n"
    "seed 9\n"
    "default linear 0.45,0.55\n"
    "layers 0-1 ties 0.45 0.48,0.52\n"
    "layers 2-3 linear 0.60,0.40\n"
    "layers 4-4 slerp 0.28\n"
    "tensor *attn_q* slerp 0.44\n"
    "tensor token_embd* pick 0\n"
    "tensor output* pick 0\n"
    "tensor *norm* linear 0.73,0.27\n";

// The arguments are taken by value because the program path is inserted in front; callers still
// print their own unchanged list in failure messages.
RunResult fuse_tool(std::vector<std::string> args) {
    args.insert(args.begin(), engine_dir() + "/cuvara-fuse");
    return run(args, std::chrono::seconds(60));
}

// Each case lacks a source, or has one but neither -o nor --dry. A lone "-o" has no value to take,
// so it counts as a source and the output is what is missing. The usage text must be the whole of
// standard error, with nothing on standard output.
TEST(CommandLine, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-o", "out.gguf"},
        {"a.gguf"},
        {"-e", "default linear", "a.gguf", "b.gguf"},
        {"--random", "3", "a.gguf"},
        {"-o"},
        {"--dry"},
        {"--dry", "-e", "x"},
        {"-r", "recipe.txt", "-o", "out.gguf"},
    };
    // The arguments are joined into one string so that a failure names the case it came from.
    for (const auto & args : cases) {
        const RunResult r = fuse_tool(args);
        std::string shown;
        for (const auto & a : args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, kUsageText) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

// A dry run needs a source but no -o, and prints the recipe exactly as given, with no frame and no
// added newline. A seed of zero or more wins over -r and -e wherever it stands, while a negative
// one generates nothing: "--random 3 --random -5 -e kept" ends with seed -5 and prints "kept".
TEST(CommandLine, DryRuns) {
    TempDir dir;
    write_file(dir / "recipe.txt", "name From File\ndefault task 0.5\n");
    write_file(dir / "empty.txt", "");
    struct Case { std::vector<std::string> args; std::string out; };
    // The names a.gguf and b.gguf are not made here, so generated recipes fall back to 16 layers.
    // The first argument of random_recipe is the source count, which includes stray options: in
    // "a.gguf --type" the trailing option is the second source, hence 2.
    const std::vector<Case> cases = {
        {{"--dry", "a.gguf"}, ""},
        {{"--dry", "-e", "name X", "a.gguf"}, "name X"},
        {{"-e", "name X", "a.gguf", "--dry"}, "name X"},
        {{"--dry", "-r", dir / "recipe.txt", "a.gguf"}, "name From File\ndefault task 0.5\n"},
        {{"--dry", "-r", dir / "recipe.txt", "-e", "last", "a.gguf"}, "last"},
        // an empty file is an empty recipe; an unreadable one replaced by a later recipe is no failure
        {{"--dry", "-e", "first", "-r", dir / "empty.txt", "a.gguf"}, ""},
        {{"--dry", "-r", dir / "missing.txt", "-e", "later", "a.gguf"}, "later"},
        {{"--dry", "-r", dir / "missing.txt", "-r", dir / "recipe.txt", "a.gguf"}, "name From File\ndefault task 0.5\n"},
        {{"--dry", "-r", dir / "missing.txt", "--random", "5", "a.gguf"}, random_recipe(1, 16, 5, "q8_0")},
        // a value-taking option as the last argument is a source
        {{"--dry", "-e", "r", "a.gguf", "-o"}, "r"},
        {{"--dry", "--random", "5", "--type"}, random_recipe(1, 16, 5, "q8_0")},
        {{"--dry", "--random", "5", "a.gguf", "--type"}, random_recipe(2, 16, 5, "q8_0")},
        // options are compared whole and case-sensitively
        {{"--dry", "-E", "x", "--Random", "2"}, ""},
        // a value that looks like an option is still a value
        {{"-e", "-h", "--dry", "a.gguf"}, "-h"},
        {{"--dry", "-e", "--inspect", "a.gguf"}, "--inspect"},
        // generated recipes
        {{"--dry", "--random", "7", "a.gguf", "b.gguf"}, kSeven},
        {{"--dry", "--random", "-1", "-e", "given", "a.gguf"}, "given"},
        {{"--dry", "--random", "abc", "a.gguf", "b.gguf"}, random_recipe(2, 16, 0, "q8_0")},
        {{"--dry", "--random", "  +12xyz", "a.gguf", "b.gguf"}, random_recipe(2, 16, 12, "q8_0")},
        {{"--dry", "-e", "given", "--random", "3", "a.gguf", "b.gguf"}, random_recipe(2, 16, 3, "q8_0")},
        {{"--dry", "--random", "3", "--random", "-5", "-e", "kept", "a.gguf"}, "kept"},
        {{"--dry", "--type", "f16", "--random", "4", "a", "b", "c"}, random_recipe(3, 16, 4, "f16")},
        {{"--dry", "--type", "f16", "-e", "no effect", "a"}, "no effect"},
    };
    // Output is compared whole, so even one extra newline fails the case; standard error is shown
    // only to explain a wrong status.
    for (const Case & c : cases) {
        const RunResult r = fuse_tool(c.args);
        std::string shown;
        for (const auto & a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << shown;
    }
}

// A recipe file that cannot be read fails like a bad recipe (exit 2, the file named in the FAILED line) instead
// of fusing by the default recipe; nothing is written.
TEST(CommandLine, AnUnreadableRecipeFileFails) {
    TempDir dir;
    const std::string missing = dir / "missing.txt";
#ifdef _WIN32
    const std::string folderReason = ": Permission denied";  // Windows refuses to open a folder as a file
#else
    const std::string folderReason = ": Is a directory";
#endif
    // The reason is the path followed by the system's own error text, which is why the folder case
    // differs by platform.
    struct Case { std::vector<std::string> args; std::string reason; };
    // The last case gives a readable -e recipe before the folder. The later -r still decides, so
    // the earlier text must not rescue the run; the dry-run cases above show the reverse order,
    // where a later recipe replaces the failed read.
    const std::vector<Case> cases = {
        {{"-r", missing, "-o", dir / "out.gguf", "a.gguf", "b.gguf"}, missing + ": No such file or directory"},
        {{"--dry", "-r", missing, "a.gguf"}, missing + ": No such file or directory"},
        {{"-e", "default linear", "-r", dir.path(), "-o", dir / "out.gguf", "a.gguf"},
         dir.path() + folderReason},
    };
    for (const Case & c : cases) {
        const RunResult r = fuse_tool(c.args);
        std::string shown;
        for (const auto & a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means "begins with". The rest of the second line is left open because it holds the
        // elapsed time.
        EXPECT_EQ(r.out.rfind("FAILED: cannot read the recipe file " + c.reason + "\ntensors=0 ", 0), 0u)
            << shown << "\n" << r.out;
        // The failure comes before the recipe is shown, so the frame must be absent, unlike in a
        // fusion that fails later.
        EXPECT_EQ(r.out.find("---- recipe ----"), std::string::npos) << shown;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.gguf")) << shown;
    }
}

TEST(CommandLine, RandomDryRunIsStableAndTypeOnlyChangesTheOutLine) {
    const std::vector<std::string> args = {"--dry", "--random", "7", "a.gguf", "b.gguf"};
    const RunResult first = fuse_tool(args);
    // A second process with the same arguments shows that the recipe depends on the seed and not
    // on the clock or on state left from the first run.
    const RunResult second = fuse_tool(args);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.out, kSeven);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(first.out.find("---- recipe ----"), std::string::npos);

    const RunResult q4 = fuse_tool({"--dry", "--random", "7", "--type", "q4_k", "a.gguf", "b.gguf"});
    ASSERT_EQ(q4.status, 0);
    std::string expected = kSeven;
    // Both "out" lines are 9 characters long with their newline, so the swap leaves the rest in
    // place. If kSeven lost its q8_0 line, find would return npos and replace would throw.
    expected.replace(expected.find("out q8_0\n"), 9, "out q4_k\n");
    EXPECT_EQ(q4.out, expected);
}

TEST(CommandLine, GeneratedRecipeTakesTheFirstSourcesDepth) {
    TempDir dir;
    tiny::ModelSpec spec;
    // The depth must match kNineOnFiveLayers, whose ranges run from layer 0 to layer 4. The widths
    // are multiples of 32 because a q8_0 block holds 32 values.
    spec.n_layer = 5;
    spec.n_embd = 32;
    spec.n_ff = 64;
    spec.type = GGML_TYPE_Q8_0;
    const std::string model = make_model(dir.path(), "five.gguf", spec);
    // The second source does not have to exist for a generated dry run: it adds to the source
    // count, but only the first one sets the depth.
    EXPECT_EQ(fuse_tool({"--dry", "--random", "9", model, "b.gguf"}).out, kNineOnFiveLayers);
    // a first source that is not GGUF counts as 16 layers, whatever the second is
    EXPECT_EQ(fuse_tool({"--dry", "--random", "9", "b.gguf", model}).out, random_recipe(2, 16, 9, "q8_0"));
}

TEST(CommandLine, InspectStopsTheScan) {
    TempDir dir;
    tiny::ModelSpec spec;
    spec.n_embd = 32;
    spec.n_ff = 64;
    spec.type = GGML_TYPE_Q8_0;
    const std::string model = make_model(dir.path(), "m.gguf", spec);
    // The source before --inspect is ignored, and neither -o nor --help after its path is acted
    // on, so the one report is all that is printed.
    const RunResult r = fuse_tool({"a.gguf", "--inspect", model, "-o", dir / "out.gguf", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("{\"ok\":true,", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline is also the last character, so the report is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

    // A file that cannot be inspected still exits 0; the caller has to read the "ok" field, not
    // the status. The earlier --random has no effect either.
    const RunResult bad = fuse_tool({"--random", "3", "--inspect", dir / "nothing.gguf", "x"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.out, "{\"ok\":false,\"error\":\"not a valid GGUF file\"}\n");

    // a trailing --inspect is a source path
    const RunResult trailing = fuse_tool({"--dry", "-e", "r", "--inspect"});
    // With no word after it, --inspect has no path to take, so the scan goes on and the dry run
    // prints its recipe.
    EXPECT_EQ(trailing.status, 0);
    EXPECT_EQ(trailing.out, "r");
}

TEST(CommandLine, HelpAndVersion) {
    for (const char * flag : {"-h", "--help"}) {
        // Help is acted on as soon as the scan meets it, so the unfinished -o behind it causes no
        // usage error. Help goes to standard output, whereas usage errors print the same first
        // line on standard error.
        const RunResult r = fuse_tool({"a.gguf", flag, "-o"});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out.rfind(kUsageText, 0), 0u) << flag;
        // The usage line lacks --type, --dry, --inspect and the method and type names, so finding
        // them shows that the longer help follows it.
        for (const char * option : {"-r ", "-e ", "-o ", "--random ", "--type ", "--dry ", "--inspect ", "--version",
                                    "slerp", "nearswap", "q4_k", "keep"})
            EXPECT_NE(r.out.find(option), std::string::npos) << flag << " lacks " << option;
        EXPECT_EQ(r.err, "") << flag;
    }
    const RunResult v = fuse_tool({"--version"});
    EXPECT_EQ(v.status, 0);
    // Only the start is fixed, since the text after "ggml " depends on the library the tool was
    // built with.
    EXPECT_EQ(v.out.rfind("cuvara-fuse 1.0\nggml ", 0), 0u) << v.out;
    EXPECT_EQ(v.out.back(), '\n');
}

// A fusion that fails prints the frame, a lone newline on standard error, the two result lines, and exits 2;
// the lines match the patterns the host reads them with.
TEST(CommandLine, FailedFusionPrintsFrameAndResult) {
    TempDir dir;
    // Neither source exists in the new folder, so the command line is accepted and the failure
    // comes from the fusion itself.
    const RunResult r = fuse_tool({"-e", "name X\ndefault linear", "-o", dir / "out.gguf", dir / "a.gguf",
                                   dir / "b.gguf"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const std::string frame = "---- recipe ----\nname X\ndefault linear\n----------------\n";
    // This has to stop the test on failure: substr below throws if the output is shorter than the
    // frame.
    ASSERT_EQ(r.out.rfind(frame, 0), 0u) << r.out;
    const std::string result = r.out.substr(frame.size());
    std::smatch m;
    // The pattern must cover the whole remainder, so a third line would fail. The match refers
    // into result, which is why result is a named string that outlives it.
    ASSERT_TRUE(std::regex_match(result, m, std::regex("FAILED: ([^\n]*)\n(tensors=[^\n]*)\n"))) << result;
    EXPECT_FALSE(m[1].str().empty());
    EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"(tensors=(\d+) params=(\d+) fallback=(\d+) layers=(\d+) bytes=(\d+) time=([\d.]+)s alone=(\d+))")))
        << m[2];
    // Stops here when the stream is empty, because back() on an empty string is undefined.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(dir / "out.gguf"));
}

// A real fusion: progress pieces in rising bands of five on standard error ending with a lone newline, the frame
// and the OK result on standard output, exit 0; a generated recipe is what the output file records.
TEST(CommandLine, SuccessfulFusionPrintsProgressAndResult) {
    TempDir dir;
    tiny::ModelSpec spec;
    // Both models share one shape and differ only in the seed, so their tensors can be blended.
    spec.n_layer = 4;
    spec.n_embd = 64;
    spec.n_ff = 128;
    spec.type = GGML_TYPE_Q8_0;
    spec.seed = 1;
    const std::string a = make_model(dir.path(), "a.gguf", spec);
    spec.seed = 2;
    const std::string b = make_model(dir.path(), "b.gguf", spec);

    const RunResult r = fuse_tool({"-e", "default slerp 0.3", "-o", dir / "out.gguf", a, b});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string frame = "---- recipe ----\ndefault slerp 0.3\n----------------\n";
    ASSERT_EQ(r.out.rfind(frame, 0), 0u) << r.out;
    // Depth and the alone count are known from the two matching models and are fixed; sizes,
    // counts and time only need the right form.
    EXPECT_TRUE(std::regex_match(r.out.substr(frame.size()),
                                 std::regex("OK: [^\n]*\ntensors=(\\d+) params=(\\d+) fallback=(\\d+) layers=4 "
                                            "bytes=(\\d+) time=([\\d.]+)s alone=0\n")))
        << r.out;

    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    // Progress lines are separated by carriage returns, so the first newline must also be the last
    // character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "only the final newline";
    std::vector<std::string> pieces;
    // Cuts the stream in front of each carriage return or newline. Searching from at + 1 skips the
    // separator a piece starts with, so "\r  5% a\r 10% b\n" gives "\r  5% a", "\r 10% b" and
    // "\n".
    for (size_t at = 0; at < r.err.size();) {
        size_t end = r.err.find_first_of("\r\n", at + 1);
        if (end == std::string::npos) end = r.err.size();
        pieces.push_back(r.err.substr(at, end - at));
        at = end;
    }
    ASSERT_GE(pieces.size(), 2u) << r.err;
    EXPECT_EQ(pieces.back(), "\n");
    int last_band = 0;
    // The last piece is the lone newline checked above, so the loop stops one short of it.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(pieces[i], m, std::regex("\r([ \\d]{2}\\d)% (.*)"))) << "'" << pieces[i] << "'";
        // One carriage return, four characters such as "  5%", one space, and a stage padded to at
        // least 60 characters so that a shorter one overwrites what stood there before.
        EXPECT_GE(pieces[i].size(), size_t(1 + 4 + 1 + 60));
        const int percent = std::stoi(m[1]);
        EXPECT_GE(percent, 5);
        EXPECT_LE(percent, 100);
        // Integer division gives the band: 37 and 38 both fall in band 7, so printing both would
        // fail, while 37 followed by 40 moves from 7 to 8. Starting from 0 means nothing below 5%
        // may be printed.
        EXPECT_GT(percent / 5, last_band) << r.err;
        last_band = percent / 5;
    }

    const RunResult g = fuse_tool({"--random", "7", "--type", "q4_k", "-o", dir / "random.gguf", a, b});
    ASSERT_EQ(g.status, 0) << g.out << g.err;
    const std::string recipe = random_recipe(2, 4, 7, "q4_k");
    // The generated recipe already ends in a newline and the frame adds its own, which leaves an
    // empty line before the closing rule. The depth of 4 comes from the first model.
    EXPECT_EQ(g.out.rfind("---- recipe ----\n" + recipe + "\n----------------\nOK: ", 0), 0u) << g.out;
    const RunResult report = fuse_tool({"--inspect", dir / "random.gguf"});
    EXPECT_NE(report.out.find("\"n_layer\":\"4\""), std::string::npos) << report.out;
}

// ---- the same pieces without the process ----

TEST(CommandLine, ScanSettings) {
    // The scan reports no error for the missing recipe file and just leaves the recipe empty; the
    // settings stay usable because there is a source and --dry. Of the two -o values the last one
    // holds.
    const CommandLine a = parse_command_line({"-r", "/nonexistent/recipe", "-o", "o1", "s1", "-o", "o2", "--random",
                                              "5", "--type", "q4_0", "s2", "--dry"});
    EXPECT_EQ(a.action, Action::fuse);
    EXPECT_EQ(a.recipe, "");
    EXPECT_EQ(a.out, "o2");
    EXPECT_EQ(a.sources, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(a.seed, 5);
    EXPECT_EQ(a.out_type, "q4_0");
    EXPECT_TRUE(a.dry);
    EXPECT_TRUE(usable(a));

    // Shows the defaults: seed -1, which generates nothing, and type q8_0. The trailing --type
    // becomes a source and leaves the type alone. Without -o or --dry the settings are not usable.
    const CommandLine b = parse_command_line({"s1", "--type"});
    EXPECT_EQ(b.seed, -1);
    EXPECT_EQ(b.out_type, "q8_0");
    EXPECT_EQ(b.sources, (std::vector<std::string>{"s1", "--type"}));
    EXPECT_FALSE(usable(b));

    // The first of --inspect, --version and help decides the action. The word after --inspect is
    // taken as its path even if it looks like an option, as "--help" does below.
    const CommandLine c = parse_command_line({"s1", "--inspect", "f.gguf", "--version"});
    EXPECT_EQ(c.action, Action::inspect);
    EXPECT_EQ(c.inspect_path, "f.gguf");
    EXPECT_EQ(parse_command_line({"--inspect", "--help"}).inspect_path, "--help");
    EXPECT_EQ(parse_command_line({"--version", "--help"}).action, Action::version);
    EXPECT_EQ(parse_command_line({"x", "-h"}).action, Action::help);
    // A source is needed in any case, and with it either an output or --dry.
    EXPECT_FALSE(usable(parse_command_line({"-o", "x"})));
    EXPECT_TRUE(usable(parse_command_line({"-o", "x", "s"})));
    EXPECT_TRUE(usable(parse_command_line({"--dry", "s"})));
}

// Leading blanks and one sign are accepted, then digits up to the first other character; with no
// digits the seed is 0. So "0x10" stops at the x and gives 0, and "- 4" fails at the space after
// the sign. Values beyond 64 bits stop at the nearest limit instead of wrapping round.
TEST(CommandLine, SeedText) {
    struct Case { std::string text; int64_t seed; };
    const std::vector<Case> cases = {
        {"7", 7}, {"  -3", -3}, {"+12x", 12}, {"abc", 0}, {"", 0}, {"-", 0}, {"\t 5", 5}, {"1 2", 1}, {"007", 7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"99999999999999999999", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
        {"- 4", 0}, {"0x10", 0},
    };
    for (const Case & c : cases) EXPECT_EQ(read_seed(c.text), c.seed) << "'" << c.text << "'";
}

// The report holds n_layer as quoted text. A missing key gives the fallback of 16, but a key with
// empty text gives 0, so the two must stay distinct. Numbers too large for 32 bits are held at the
// maximum.
TEST(CommandLine, LayerCountFromReport) {
    struct Case { std::string report; int32_t layers; };
    const std::vector<Case> cases = {
        {R"({"ok":true,"arch":"llama","name":"x","n_layer":"32","n_ctx_train":"4096"})", 32},
        {R"({"ok":true,"n_layer":"","n_ctx_train":"4096"})", 0},
        {R"({"ok":true,"n_layer":"12abc"})", 12},
        {R"({"ok":false,"error":"not a valid GGUF file"})", 16},
        {R"({"ok":true,"n_layer":"99999999999999"})", std::numeric_limits<int32_t>::max()},
    };
    for (const Case & c : cases) EXPECT_EQ(layer_count_of(c.report), c.layers) << c.report;
}

TEST(CommandLine, ProgressBandsOfFive) {
    // Fills a five-character stage to 60 columns; "jump " carries its own extra space to fit.
    const std::string pad = std::string(60 - 5, ' ');
    // An empty line means that the printer has nothing to write for that report.
    struct Step { float fraction; std::string stage; std::string line; };
    const std::vector<Step> steps = {
        {0.0f, "start", ""},
        {0.02f, "start", ""},
        {0.049f, "start", ""},
        {0.05f, "merge", "\r  5% merge" + pad},
        {0.07f, "merge", ""},
        {0.1f, "write", "\r 10% write" + pad},
        {0.14f, "later", ""},
        {0.37f, "jump", "\r 37% jump " + pad},
        {0.38f, "jump", ""},
        {0.999f, "almost", "\r 99% almost" + std::string(60 - 6, ' ')},
        {1.0f, std::string(70, 's'), "\r100% " + std::string(70, 's')},
        {1.0f, "again", ""},
    };
    // One printer takes all the steps in order, since it remembers the last band printed. 0.07
    // stays in band 1 after 5% and prints nothing; 0.37 jumps to band 7 and prints 37, not 35.
    // Percentages are cut, not rounded: 0.999 prints 99, which leaves band 20 free for the final
    // 100.
    ProgressPrinter p;
    for (const Step & s : steps) {
        FuseProgress fp;
        fp.fraction = s.fraction;
        fp.stage = s.stage;
        EXPECT_EQ(p.step(fp), s.line) << s.fraction;
    }
    // reports outside 0..1 never print out of range
    ProgressPrinter q;
    FuseProgress odd;
    // The NaN report must print nothing and also leave the printer able to handle the next one,
    // where 7.0 is held at 100%.
    odd.fraction = std::nanf("");
    EXPECT_EQ(q.step(odd), "");
    odd.fraction = 7.0f;
    EXPECT_EQ(q.step(odd), "\r100% " + std::string(60, ' '));
}

TEST(CommandLine, ResultLines) {
    FuseResult ok;
    ok.ok = true;
    ok.message = "ok";
    ok.path = "x.gguf";
    ok.tensors = 291;
    // Larger than 32 bits can hold, so a narrower counter or format would show here.
    ok.params = 8030261248;
    ok.fallback = 2;
    ok.layers = 32;
    // The largest unsigned 64-bit value; printed as signed it would come out as -1.
    ok.bytes = 18446744073709551615ull;
    ok.seconds = 12.345;
    ok.alone = 1;
    EXPECT_EQ(result_lines(ok),
              "OK: ok\ntensors=291 params=8030261248 fallback=2 layers=32 bytes=18446744073709551615 time=12.3s alone=1\n");
    // Only the message is set, so this also pins the defaults: not ok, and zero for each number.
    FuseResult failed;
    failed.message = "recipe line 3: unknown directive 'x'";
    EXPECT_EQ(result_lines(failed),
              "FAILED: recipe line 3: unknown directive 'x'\ntensors=0 params=0 fallback=0 layers=0 bytes=0 time=0.0s alone=0\n");
    // The frame adds its newline without looking at how the recipe ends, so one that already has a
    // newline is followed by an empty line.
    EXPECT_EQ(recipe_frame("name A\n"), "---- recipe ----\nname A\n\n----------------\n");
    EXPECT_EQ(progress_line(5, "x"), "\r  5% x" + std::string(59, ' '));
}

// Names outside ASCII (a model, the recipe file, the output and its folder) reach the files they name.
TEST(CommandLine, NonAsciiPaths) {
    namespace fs = std::filesystem;
    // Marks the bytes as UTF-8 for the path. Built from a plain std::string, a path on Windows
    // would be read in the system's narrow encoding and could name another file.
    const auto u8 = [](const std::string & s) { return fs::path(std::u8string(s.begin(), s.end())); };
    TempDir dir;
    const std::string folder = dir / "模型 café";
    fs::create_directory(u8(folder));
    const std::string model = make_model(folder, "réserve été.gguf");
    const std::string recipe = folder + "/recette 模型.txt";
    write_file(recipe, "out q8_0\ndefault pick 0\n");
    const std::string out = folder + "/assemblage é 模型.gguf";

    const RunResult r = fuse_tool({"-r", recipe, "-o", out, model});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("---- recipe ----\nout q8_0\ndefault pick 0\n"), std::string::npos) << r.out;
    // A GGUF file starts with these four bytes, so this shows that real output reached the
    // accented name.
    EXPECT_EQ(read_file(out).substr(0, 4), "GGUF");
    // No temporary file may be left beside the output after a successful run.
    EXPECT_FALSE(fs::exists(u8(out + ".tmp")));

    // Reading both files back by name covers the --inspect path too, for the fixture and for the
    // tool's own output.
    for (const std::string & path : {model, out}) {
        const RunResult report = fuse_tool({"--inspect", path});
        EXPECT_EQ(report.out.rfind("{\"ok\":true,", 0), 0u) << path << ": " << report.out;
    }
}

}  // namespace

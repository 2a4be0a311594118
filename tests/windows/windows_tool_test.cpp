// cuvara-fuse.exe under Wine against the Linux tool on the same files: the same inspection reports, blends
// byte for byte for the same recipe and seed, models and outputs whose paths hold non-ASCII characters, and
// failed runs that leave neither the output nor its ".tmp" behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

namespace fs = std::filesystem;

// Linux paths as the Windows program sees them: the prefix maps drive Z: to the root.
std::string win(const std::string & path) { return "Z:" + path; }
// The same path as a command prompt writes it, every "/" a backslash.
std::string winBackslashed(std::string path) {
    for (char & c : path)
        if (c == '/') c = '\\';
    // For example, /tmp/a.gguf becomes Z:\tmp\a.gguf.
    return "Z:" + path;
}

// Puts the Wine launcher, its prefix and the program in front of the tool's own arguments. Only
// those arguments are read by the Windows program, so callers must already have passed their paths
// through win or winBackslashed.
RunResult exe(std::vector<std::string> args) {
    args.insert(args.begin(), {CUVARA_WINE_RUN, CUVARA_WINE_PREFIX, std::string(CUVARA_WINDOWS_BIN) + "/cuvara-fuse.exe"});
    return run(args, std::chrono::seconds(300));
}

// The reference side of the comparisons: it takes the same arguments as exe, but with plain Linux
// paths.
RunResult linux_tool(std::vector<std::string> args) {
    args.insert(args.begin(), engine_dir() + "/cuvara-fuse");
    return run(args, std::chrono::seconds(300));
}

bool exists(const std::string & path) { return fs::exists(path); }

// The verdict line of a fusion's standard output (the counts line after it carries a time).
std::string verdict(const std::string & out) {
    // The search includes the line break before the verdict, so "plan\nOK: x\n1 s" finds it at 4,
    // the next break at 10, and returns the 5 characters "OK: x". If no break follows, the rest of
    // the text is returned. Without a verdict the whole output comes back, so a failed comparison
    // still shows what the tool printed.
    const size_t at = out.find("\nOK: ") != std::string::npos ? out.find("\nOK: ") : out.find("\nFAILED: ");
    return at == std::string::npos ? out : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The widths are the same for every model, so sources differ only in seed, tensor type and number
// of layers unless a test changes more.
tiny::ModelSpec spec(uint64_t seed, ggml_type type, int layers = 2) {
    tiny::ModelSpec s;
    s.seed = seed;
    s.type = type;
    s.n_layer = layers;
    s.n_embd = 256;
    s.n_ff = 512;
    return s;
}

TEST(WindowsTool, InspectionReportsMatchTheLinuxTool) {
    TempDir dir;
    // A model meant to strain the report: one tensor has a type of its own, the name is not ASCII,
    // 1 << 40 does not fit in 32 bits, and the notes hold a tab, quotes and a control character
    // that JSON must escape. 0.125 is exact in binary, so its printed form does not depend on
    // rounding.
    tiny::ModelSpec odd = spec(3, GGML_TYPE_Q8_0);
    odd.arch = "qwen2";
    odd.vocab = "qwen2";
    odd.embd_type = GGML_TYPE_F16;
    odd.overrides["blk.1.ffn_down.weight"] = GGML_TYPE_Q4_K;
    odd.meta = {{"general.name", std::string("Vin de pays \xC3\xA9t\xC3\xA9 \xE6\xA8\xA1\xE5\x9E\x8B")},
                {"cuvara.score", 0.125}, {"cuvara.big", int64_t(1) << 40}, {"cuvara.flag", true},
                {"cuvara.notes", std::vector<std::string>{"a\tb", "\"q\"", "\x01"}}};
    write_file(dir / "text.gguf", "this is not a model\n");
    const std::vector<std::string> files = {
        make_model(dir.path(), "llama.gguf", spec(1, GGML_TYPE_F16)),
        make_model(dir.path(), "odd.gguf", odd),
        dir / "text.gguf",
        dir / "missing.gguf",
    };
    for (const std::string & f : files) {
        const RunResult l = linux_tool({"--inspect", f}), w = exe({"--inspect", win(f)});
        // The status is compared with the Linux tool's instead of a fixed number, so the same loop
        // covers the good models, the text file and the missing one.
        EXPECT_EQ(w.status, l.status) << f << "\n" << w.err;
        EXPECT_EQ(w.out, l.out) << f;
        // Without this, two tools that both printed nothing would count as agreeing.
        EXPECT_FALSE(l.out.empty()) << f;
    }
}

TEST(WindowsTool, BlendsAreByteIdenticalToTheLinuxTool) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec(1, GGML_TYPE_F16));
    const std::string b = make_model(dir.path(), "b.gguf", spec(2, GGML_TYPE_F16));
    tiny::ModelSpec mixed = spec(5, GGML_TYPE_Q8_0);
    mixed.embd_type = GGML_TYPE_F16;
    mixed.overrides["blk.1.ffn_down.weight"] = GGML_TYPE_Q4_K;
    const std::string m = make_model(dir.path(), "m.gguf", mixed);
    // Four layers against the two of a.gguf, for the case that blends models of different depth.
    const std::string deep = make_model(dir.path(), "deep.gguf", spec(6, GGML_TYPE_F16, 4));

    // `backslashes`: the Windows tool is given its paths with backslashes; the bottle still names only the files
    struct Case { std::string name; std::vector<std::string> sources; std::string recipe; bool backslashes = false; };
    // Between them the cases cover several output types, recipes with and without a seed, a rule
    // for a single layer, a tensor picked by pattern, stacked layer ranges and a blend of three
    // sources.
    const std::vector<Case> cases = {
        {"linear q8_0", {a, b}, "out q8_0\ndefault linear 0.6,0.4"},
        {"ties q4_k", {a, b}, "out q4_k\nseed 11\ndefault ties 0.5"},
        {"dare and della f16", {a, b}, "out f16\nseed 5\ndefault dare 0.3\nlayers 1-1 della 0.4"},
        {"slerp across depths q5_0", {deep, a}, "out q5_0\ndefault slerp 0.3>0.7"},
        {"keep mixed types", {m, a}, "out keep\ndefault linear\ntensor *ffn_down* pick 0"},
        {"stack", {a, b}, "out q8_0\nstack 0:0-1 1:0-1"},
        {"chaos from backslashed paths", {a, b, m}, "out f16\nseed 7\ndefault chaos 0.7", true},
    };
    for (const Case & c : cases) {
        // Each case writes to these same two names, so the files compared below are the ones left
        // by the latest runs.
        const std::string lo = dir / "linux.gguf", wo = dir / "windows.gguf";
        std::vector<std::string> largs = {"-e", c.recipe, "-o", lo}, wargs = {"-e", c.recipe, "-o", win(wo)};
        for (const std::string & s : c.sources) {
            largs.push_back(s);
            wargs.push_back(c.backslashes ? winBackslashed(s) : win(s));
        }
        const RunResult l = linux_tool(largs), w = exe(wargs);
        // The Linux result is the reference, so the test stops if it fails. A failure on the
        // Windows side is only recorded, and the remaining checks and cases still run.
        ASSERT_EQ(l.status, 0) << c.name << "\n" << l.out;
        EXPECT_EQ(w.status, 0) << c.name << "\n" << w.out << w.err;
        EXPECT_EQ(verdict(w.out), verdict(l.out)) << c.name;
        const std::string lb = read_file(lo), wb = read_file(wo);
        // Two empty files would also be equal, so the reference must hold something.
        EXPECT_GT(lb.size(), 0u) << c.name;
        // Compared as a plain truth value, so that a mismatch prints the two sizes and not the
        // contents of both models.
        EXPECT_TRUE(lb == wb) << c.name << ": the files differ (" << lb.size() << " and " << wb.size() << " bytes)";
        // the same random recipe from the same seed and the same first source
        const RunResult lr = linux_tool({"--dry", "--random", "42", c.sources[0], c.sources.back()});
        // Takes the first and last source, which for the three-source case means a and m.
        const RunResult wr = exe({"--dry", "--random", "42", win(c.sources[0]), win(c.sources.back())});
        EXPECT_EQ(wr.out, lr.out) << c.name;
    }
}

TEST(WindowsTool, NonAsciiPathsWork) {
    TempDir dir;
    const std::string folder = dir / "\xE6\xA8\xA1\xE5\x9E\x8B caf\xC3\xA9";  // "模型 café"
    fs::create_directory(folder);
    const std::string a = make_model(folder, "r\xC3\xA9serve \xE6\xA8\xA1\xE5\x9E\x8B.gguf", spec(1, GGML_TYPE_F16));
    const std::string b = make_model(folder, "b.gguf", spec(2, GGML_TYPE_F16));
    const std::string recipe = folder + "/recette \xC3\xA9t\xC3\xA9.txt";
    // The recipe goes through a file here, so -r has to open a path that is not ASCII, just as the
    // sources and the output do.
    write_file(recipe, "out q8_0\nseed 3\ndefault dare 0.4\n");
    const std::string out = folder + "/assemblage \xC3\xA9 \xE6\xA8\xA1\xE5\x9E\x8B.gguf";

    const RunResult w = exe({"-r", win(recipe), "-o", win(out), win(a), win(b)});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_NE(w.out.find("\nOK: "), std::string::npos) << w.out;
    // The tool repeats the recipe in its output, so finding this line shows that the file's text
    // arrived and not merely that the run succeeded.
    EXPECT_NE(w.out.find("default dare 0.4"), std::string::npos) << "the recipe file was read: " << w.out;
    ASSERT_TRUE(exists(out));
    // A finished run must not leave its temporary file beside the output.
    EXPECT_FALSE(exists(out + ".tmp"));

    const std::string linux_out = dir / "linux.gguf";
    ASSERT_EQ(linux_tool({"-r", recipe, "-o", linux_out, a, b}).status, 0);
    EXPECT_TRUE(read_file(out) == read_file(linux_out)) << "the same blend as the Linux tool's";

    // Both tools inspect the file the Windows tool wrote, each through its own form of the path.
    const RunResult report = exe({"--inspect", win(out)});
    EXPECT_EQ(report.out, linux_tool({"--inspect", out}).out);
    // A search from the back limited to position 0 matches only at the very start. It rules out
    // the case where both tools agree by reporting the same error.
    EXPECT_EQ(report.out.rfind("{\"ok\":true,", 0), 0u) << report.out;
}

TEST(WindowsTool, FailedRunsLeaveNeitherOutputNorTmp) {
    TempDir dir;
    const std::string a = make_model(dir.path(), "a.gguf", spec(1, GGML_TYPE_F16));
    const std::string b = make_model(dir.path(), "b.gguf", spec(2, GGML_TYPE_F16));
    const std::string taken = dir / "taken.gguf";  // a folder: the finished file cannot be renamed onto it
    fs::create_directory(taken);
    write_file(dir / "text.gguf", "this is not a model\n");

    struct Case { std::string what; std::string recipe, out; std::vector<std::string> sources; std::string message; };
    // The message is only the start of what is expected after "FAILED: ", because the first two
    // and last two cases go on with text that the check leaves open.
    const std::vector<Case> cases = {
        {"a source that is no model", "out q8_0", dir / "out.gguf", {a, dir / "text.gguf"}, "not a valid GGUF: "},
        {"a missing source", "out q8_0", dir / "out.gguf", {a, dir / "missing.gguf"}, "not a valid GGUF: "},
        {"a bad recipe", "default foo", dir / "out.gguf", {a, b}, "recipe line 1: unknown method 'foo'"},
        {"an output in a missing folder", "out q8_0", dir / "no/such/out.gguf", {a, b}, "cannot write "},
        {"an output name held by a folder", "out q8_0", taken, {a, b}, "cannot write "},
    };
    for (const Case & c : cases) {
        std::vector<std::string> args = {"-e", c.recipe, "-o", win(c.out)};
        for (const std::string & s : c.sources) args.push_back(win(s));
        const RunResult w = exe(args);
        EXPECT_EQ(w.status, 2) << c.what << "\n" << w.out << w.err;
        // If the output has no verdict line, the helper returns all of it, and the search for
        // "FAILED: " then decides.
        EXPECT_NE(verdict(w.out).find("FAILED: " + c.message), std::string::npos) << c.what << ": " << w.out;
        EXPECT_FALSE(exists(c.out + ".tmp")) << c.what;
        // The taken name exists as a folder before the run, so its absence can't be asked for. It
        // is checked after the loop instead.
        if (c.out != taken) {
            EXPECT_FALSE(exists(c.out)) << c.what;
        }
    }
    EXPECT_TRUE(fs::is_directory(taken)) << "the folder in the way is left alone";
}

}  // namespace

// Argument scan and output lines of cuvara-fuse. Never touches a stream: main prints what these return.
#include "command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "fuse_os.h"
#include "ggml.h"
#include "pipeline/recipe.h"

namespace cuvara {

namespace {

// The whole file into `text`; false (with errno's reason in `error`) when it cannot be opened or read (a
// folder opens but does not read). Standard I/O rather than a stream: a stream's read error on a folder throws.
bool read_text_file(const std::string & path, std::string & text, std::string & error) {
    // Cleared first, so a file that cannot be opened does not leave an earlier recipe in place.
    text.clear();
    std::FILE * f = os::open_file(path, "r");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    const bool failed = std::ferror(f) != 0;
    // errno is read before fclose, which may change it.
    if (failed) error = std::strerror(errno);
    std::fclose(f);
    // Drops what was read before the error, so the caller gets a whole recipe or none.
    if (failed) text.clear();
    return !failed;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string> & args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string & arg = args[i];
        // Every option with a value tests this first, so one standing last falls through to the
        // sources, as does an unknown option. A value is consumed by ++i without being looked at:
        // "-e --help" makes "--help" the recipe.
        const bool has_value = i + 1 < args.size();
        if (arg == "-h" || arg == "--help") {
            cl.action = Action::help;
            return cl;
        }
        if (arg == "--version") {
            cl.action = Action::version;
            return cl;
        }
        if (arg == "--dry") {
            cl.dry = true;
        } else if (has_value && arg == "-r") {
            const std::string & path = args[++i];
            std::string reason;
            // Cleared before the read, so that a readable second -r leaves no error behind from
            // the first.
            cl.recipe_error.clear();
            if (!read_text_file(path, cl.recipe, reason)) cl.recipe_error = "cannot read the recipe file " + path + ": " + reason;
        } else if (has_value && arg == "-e") {
            cl.recipe = args[++i];
            cl.recipe_error.clear();
        } else if (has_value && arg == "-o") {
            cl.out = args[++i];
        } else if (has_value && arg == "--random") {
            // A negative seed is kept as it is, and below 0 means that no recipe is generated.
            cl.seed = read_seed(args[++i]);
        } else if (has_value && arg == "--type") {
            cl.out_type = args[++i];
        } else if (has_value && arg == "--inspect") {
            cl.action = Action::inspect;
            // The index need not advance, since the scan ends here; settings from earlier
            // arguments stay in cl.
            cl.inspect_path = args[i + 1];
            return cl;
        } else {
            cl.sources.push_back(arg);
        }
    }
    return cl;
}

int64_t read_seed(const std::string & text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The largest magnitude allowed: 9223372036854775807, or one more with a minus sign, because
    // the negative range reaches one further.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tests before multiplying, so v never passes limit. With v at 922337203685477580 and no
        // minus sign, a digit 7 gives exactly the limit, while an 8 makes the right side
        // 922337203685477579 and v saturates. Once there, it stays there for all further digits.
        v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
    }
    // Negated while unsigned, because the magnitude of the lowest value does not fit in int64_t.
    return negative ? int64_t(0 - v) : int64_t(v);
}

// The key includes the value's opening quote, since the report writes the number as a string. The
// 16 is for a report without the key; a key with an empty value reads as 0.
int32_t layer_count_of(const std::string & report) {
    static const std::string key = "\"n_layer\":\"";
    const size_t at = report.find(key);
    if (at == std::string::npos) return 16;
    // Clamped to the int32_t range after each digit, so the 64-bit product cannot overflow however
    // many digits follow.
    int64_t v = 0;
    for (size_t i = at + key.size(); i < report.size() && report[i] >= '0' && report[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (report[i] - '0'), std::numeric_limits<int32_t>::max());
    return int32_t(v);
}

// Looks at the output and the sources only; an empty recipe, a recipe_error or a missing seed is
// not noticed here.
bool usable(const CommandLine & cl) { return !(cl.out.empty() && !cl.dry) && !cl.sources.empty(); }

std::string help_text() {
    std::string methods, types;
    // Both lists come from the tables, so a new method or output type appears in the help without
    // a change here.
    for (const MethodInfo & m : kMethods) methods += std::string(methods.empty() ? "" : ", ") + m.keyword;
    for (const OutputTypeInfo & t : kOutputTypes) types += std::string(types.empty() ? "" : ", ") + t.keyword;
    return std::string(kUsage) +
           "\n"
           "Fuses GGUF source models (the first is the base) into one GGUF file by a recipe,\n"
           "prints a recipe without running it, or reports on one GGUF file.\n"
           "\n"
           "Options:\n"
           "  -r FILE          read the recipe from FILE\n"
           "  -e TEXT          use TEXT as the recipe\n"
           "  --random SEED    generate a random recipe from SEED (0 or more) for the given sources\n"
           "  --type TYPE      output type written into a generated recipe (default q8_0)\n"
           "  -o FILE          write the fused model to FILE\n"
           "  --dry            print the recipe and stop; nothing is fused and no -o is needed\n"
           "  --inspect FILE   print a one-line JSON report of the GGUF file FILE and stop\n"
           "  -h, --help       print this help and stop\n"
           "  --version        print the version and stop\n"
           "\n"
           "Recipe methods: " + methods + "\n"
           "Output types: " + types + "\n"
           "\n"
           "Progress goes to standard error, the recipe and the result to standard output.\n"
           "Exit codes: 0 done, 1 usage error, 2 fusion failed.\n";
}

std::string version_text() {
    return std::string(kToolVersion) + "\nggml " + ggml_version() + " (" + ggml_commit() + ")\n";
}

std::string recipe_frame(const std::string & recipe) {
    // The recipe goes in unchanged and always gets a newline after it, so one that already ends in
    // a newline is followed by a blank line.
    return "---- recipe ----\n" + recipe + "\n----------------\n";
}

std::string progress_line(int percent, const std::string & stage) {
    char head[32];
    // The carriage return takes the cursor back to the start, so each report overwrites the last
    // one on the same terminal line.
    std::snprintf(head, sizeof head, "\r%3d%% ", percent);
    std::string line = head + stage;
    // Pads the stage to 60 bytes so that a short name covers the rest of a longer one: "load" gets
    // 56 spaces. A longer stage is not cut.
    if (stage.size() < 60) line.append(60 - stage.size(), ' ');
    return line;
}

std::string result_lines(const FuseResult & r) {
    char counts[256];
    // "alone" comes last, so that a reader of the first six counts reads them as before
    std::snprintf(counts, sizeof counts,
                  "tensors=%lld params=%lld fallback=%lld layers=%lld bytes=%llu time=%.1fs alone=%lld\n",
                  (long long) r.tensors, (long long) r.params, (long long) r.fallback, (long long) r.layers,
                  (unsigned long long) r.bytes, r.seconds, (long long) r.alone);
    // The message is joined outside the fixed buffer, so its length cannot push out the counts.
    return std::string(r.ok ? "OK" : "FAILED") + ": " + r.message + "\n" + counts;
}

std::string ProgressPrinter::step(const FuseProgress & p) {
    float pct = p.fraction * 100.0f;
    if (!(pct >= 0.0f)) pct = 0.0f;  // NaN or below 0: the conversion below must stay defined
    if (pct > 100.0f) pct = 100.0f;
    const int percent = int(pct);
    // Integer division puts 0 to 4 in band 0, and the initial -1 too, as it truncates toward zero.
    // So 4 prints nothing, 5 prints, 9 does not and 10 does. Any change of band counts, including
    // a fall.
    if (percent / 5 == last_percent_ / 5) return "";
    last_percent_ = percent;
    return progress_line(percent, p.stage);
}

}  // namespace cuvara

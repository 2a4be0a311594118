// The command line of cuvara-fuse as data: what the arguments ask for, and the exact text of every line the
// program prints. main only wires these to the streams, so tests can check them without a fusion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/fuse.h"

namespace cuvara {

inline constexpr const char * kUsage = "usage: cuvara-fuse (-r recipe|-e text|--random seed) -o out.gguf src...\n";
inline constexpr const char * kToolVersion = "cuvara-fuse 1.0";

enum ExitCode : int { EXIT_DONE = 0, EXIT_USAGE = 1, EXIT_FAILED = 2 };

enum class Action { fuse, inspect, help, version };

struct CommandLine {
    Action action = Action::fuse;
    std::string recipe;                 // from -r or -e, the last one wins
    std::string recipe_error;           // why the -r file that set `recipe` could not be read; "" when it could
    std::string out;                    // -o
    std::vector<std::string> sources;   // every other argument, in order
    int64_t seed = -1;                  // --random; below 0: no generated recipe
    std::string out_type = "q8_0";      // --type, written into a generated recipe
    bool dry = false;                   // --dry
    std::string inspect_path;           // --inspect
};

// Reads the arguments after the program name left to right. An option that takes a value but is the last
// argument is a source path. -r reads its file at once (an unreadable file gives an empty recipe and
// `recipe_error`; a later -r or -e replaces both).
// --inspect, -h/--help and --version end the scan where they stand.
CommandLine parse_command_line(const std::vector<std::string> & args);

// Leading blanks, an optional sign, then the digits up to the first non-digit; no digits read as 0.
// Saturates at the ends of the signed 64-bit range.
int64_t read_seed(const std::string & text);

// The layer count for a generated recipe: the number after "n_layer":" in an inspection report, or 16 when
// the report has none.
int32_t layer_count_of(const std::string & report);

// Whether the settings are enough to run: an output path (or --dry) and at least one source.
bool usable(const CommandLine & cl);

std::string help_text();
std::string version_text();
std::string recipe_frame(const std::string & recipe);
std::string progress_line(int percent, const std::string & stage);
std::string result_lines(const FuseResult & r);

// Turns progress reports into progress lines: one each time the percentage enters a new band of five,
// nothing below 5 percent.
class ProgressPrinter {
public:
    // The line to print for this report, or "" when nothing is printed.
    std::string step(const FuseProgress & p);

private:
    int last_percent_ = -1;
};

}  // namespace cuvara

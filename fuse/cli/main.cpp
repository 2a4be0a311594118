// cuvara-fuse's entry point: scans the arguments and prints an inspection report, a recipe, or the progress and
// result of a fusion, then exits with 0 (done), 1 (usage) or 2 (fusion failed). The text of every line comes
// from command.h; this file only decides what goes to which stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/inspect.h"
#include "cli/random_recipe.h"
#include "fuse_os.h"
#include "pipeline/fuse.h"

namespace {

void put(std::FILE * stream, const std::string & text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char ** argv) {
    using namespace cuvara;
    os::binary_standard_streams();
    CommandLine cl = parse_command_line(os::utf8_arguments(argc, argv));
    switch (cl.action) {
        case Action::help: put(stdout, help_text()); return EXIT_DONE;
        case Action::version: put(stdout, version_text()); return EXIT_DONE;
        case Action::inspect: put(stdout, inspect_gguf(cl.inspect_path, false) + "\n"); return EXIT_DONE;
        case Action::fuse: break;
    }

    if (!usable(cl)) {
        put(stderr, kUsage);
        return EXIT_USAGE;
    }
    if (cl.seed < 0 && !cl.recipe_error.empty()) {
        // A recipe file that cannot be read is a failed recipe, never the default one.
        FuseResult failed;
        failed.message = cl.recipe_error;
        put(stdout, result_lines(failed));
        return EXIT_FAILED;
    }
    if (cl.seed >= 0) {
        const int32_t n_sources = int32_t(std::min<size_t>(cl.sources.size(), INT32_MAX));
        const int32_t layers = layer_count_of(inspect_gguf(cl.sources[0], false));
        cl.recipe = random_recipe(n_sources, layers, uint64_t(cl.seed), cl.out_type);
    }
    if (cl.dry) {
        put(stdout, cl.recipe);
        return EXIT_DONE;
    }

    put(stdout, recipe_frame(cl.recipe));
    ProgressPrinter printer;
    const FuseResult r = fuse(cl.sources, cl.recipe, cl.out, 0, nullptr, [&printer](const FuseProgress & p) {
        const std::string line = printer.step(p);
        if (!line.empty()) put(stderr, line);
    });
    put(stderr, "\n");
    put(stdout, result_lines(r));
    return r.ok ? EXIT_DONE : EXIT_FAILED;
}

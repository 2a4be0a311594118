// Path rules for model files named by the page (expand, safeModel, inCellar, uniq) and the set of cellar
// names reserved by running work. Pure functions of the process-wide paths plus one small locked set;
// never creates, moves or deletes a file.
#pragma once

#include <optional>
#include <string>

namespace cuvara {

// "~" at the start becomes homeDir; the path is cleaned lexically ("//", ".", "..").
std::string expand(const std::string & path);

// The answer to a model path that is not an existing .gguf file.
extern const char * const notAGgufFile;  // "not a .gguf file"

// The absolute, cleaned path of an existing non-folder entry whose extension is ".gguf" in any letter
// case; otherwise the error "not a .gguf file" (or the failure to make the path absolute).
struct SafePath {
    std::string path;
    std::string error;  // "" when accepted
};
SafePath safeModel(const std::string & path);

// The file lies directly in cellarDir (not in a subfolder). Paths are compared as the system compares
// names: exactly on Linux, ignoring letter case on Windows.
bool inCellar(const std::string & path);

// Every character other than a Unicode letter or number, ".", "_", " ", "+" and "-" becomes "_".
std::string sanitizeName(const std::string & name);

// A free path in the cellar for a wished name: base.gguf, then base-2.gguf, base-3.gguf, ...
// Names reserved by running work (below) count as taken, and so does a name whose ".part" file exists
// (a download in progress or one that can still be resumed).
std::string uniq(const std::string & name);

// Holds a cellar path chosen by uniq() for the work that will create it (an import, a rename, a blend),
// so that two such pieces of work never pick the same free name. Released on destruction.
class NameReservation {
public:
    NameReservation() = default;
    explicit NameReservation(std::string path);  // reserves; path must come from uniqReserved
    ~NameReservation();
    NameReservation(NameReservation && other) noexcept;
    NameReservation & operator=(NameReservation && other) noexcept;
    NameReservation(const NameReservation &) = delete;
    NameReservation & operator=(const NameReservation &) = delete;
    const std::string & path() const { return path_; }
private:
    std::string path_;
};

// uniq() and the reservation of its answer in one step.
NameReservation uniqReserved(const std::string & name);

// Reserves one exact cellar path (a download's fixed final name). An empty reservation (path() == "")
// when running work already holds that path.
NameReservation tryReserve(const std::string & path);

// ---- small helpers shared by the cellar and the blend driver ----

// Creates cellarDir and its parents (0755) when missing; failures are left for the next step to meet.
void makeCellar();

}  // namespace cuvara

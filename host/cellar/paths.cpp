// The path rules for model files the page names, the cellar's file-name rule, and the set of cellar names
// reserved by running imports, renames and blends. Paths compare as the system compares names, and split
// at the separators it accepts (on Linux only "/": a backslash is an ordinary character of a file name).
#include "cellar/paths.h"
#include "core/text.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/pattern.h"
#include "core/paths.h"
#include "platform.h"

namespace cuvara {

const char * const notAGgufFile = "not a .gguf file";

namespace {

std::mutex reservationLock;
// The cellar paths chosen by running work, guarded by reservationLock, each under its pathKey: names that the
// system takes for one file (on Windows, names that differ only in letter case) are one reservation.
std::set<std::string> reservedNames;

const Pattern & unsafeCharacter() {
    static const Pattern p(R"([^\p{L}\p{N}._ +-])");
    return p;
}

// The part of the final element from its last "." on ("" when it has none).
std::string extension(const std::string & path) {
    std::string name = baseName(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot);
}

bool exists(const std::string & path) {
    return platform::linkFacts(path).exists;  // a dangling link still occupies its name
}

// Under reservationLock. A name whose ".part" exists is taken too: writing our own ".part" there would
// destroy a download's bytes, and that download's final rename would replace our file.
bool isFree(const std::string & candidate) {
    return !exists(candidate) && !exists(candidate + ".part") && !reservedNames.count(platform::pathKey(candidate));
}

// Under reservationLock: the first free candidate for a base name.
std::string pickFree(const std::string & base) {
    std::string first = joinPath(cellarDir, base + ".gguf");
    if (isFree(first)) return first;
    for (long n = 2;; ++n) {
        std::string candidate = joinPath(cellarDir, base + "-" + std::to_string(n) + ".gguf");
        if (isFree(candidate)) return candidate;
    }
}

std::string baseFor(const std::string & name) {
    std::string base = trimBlanks(sanitizeName(name));
    if (base.empty()) base = "model";
    if (endsWith(lower(base), ".gguf")) base.resize(base.size() - 5);
    return base;
}

}  // namespace


void makeCellar() {
    std::string sofar;
    std::string clean = cleanPath(cellarDir);
    size_t i = 0;
    while (i <= clean.size()) {
        size_t j = i;
        while (j < clean.size() && !platform::isSeparator(clean[j])) ++j;
        sofar = clean.substr(0, j);
        if (!sofar.empty()) platform::makeFolder(sofar);
        i = j + 1;
    }
}

std::string expand(const std::string & path) {
    std::string p = path;
    if (!p.empty() && p[0] == '~') p = homeDir + p.substr(1);
    return cleanPath(p);
}

SafePath safeModel(const std::string & path) {
    std::string p = expand(path);
    if (!platform::isAbsolute(p)) {
        std::string here;
        if (int e = platform::currentFolder(here)) return SafePath{"", sysError("getwd", "", e)};
        p = cleanPath(joinPath(here, p));
    }
    if (lower(extension(p)) != ".gguf") return SafePath{"", notAGgufFile};
    platform::PathFacts facts = platform::pathFacts(p);
    if (!facts.exists || facts.folder) return SafePath{"", notAGgufFile};
    return SafePath{p, ""};
}

bool inCellar(const std::string & path) { return platform::samePath(dirName(cleanPath(path)), cleanPath(cellarDir)); }

std::string sanitizeName(const std::string & name) {
    return unsafeCharacter().replaceAll(repairUtf8(name, "_"), "_");
}

std::string uniq(const std::string & name) {
    std::string base = baseFor(name);
    std::lock_guard<std::mutex> lock(reservationLock);
    return pickFree(base);
}

NameReservation uniqReserved(const std::string & name) {
    std::string base = baseFor(name);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(reservationLock);
        path = pickFree(base);
        reservedNames.insert(platform::pathKey(path));
    }
    return NameReservation(path);
}

NameReservation tryReserve(const std::string & path) {
    {
        std::lock_guard<std::mutex> lock(reservationLock);
        if (reservedNames.count(platform::pathKey(path))) return NameReservation();
        reservedNames.insert(platform::pathKey(path));
    }
    return NameReservation(path);
}

NameReservation::NameReservation(std::string path) : path_(std::move(path)) {
    std::lock_guard<std::mutex> lock(reservationLock);
    reservedNames.insert(platform::pathKey(path_));
}

NameReservation::~NameReservation() {
    if (path_.empty()) return;
    std::lock_guard<std::mutex> lock(reservationLock);
    reservedNames.erase(platform::pathKey(path_));
}

NameReservation::NameReservation(NameReservation && other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

NameReservation & NameReservation::operator=(NameReservation && other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            std::lock_guard<std::mutex> lock(reservationLock);
            reservedNames.erase(platform::pathKey(path_));
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

}  // namespace cuvara

// Looking up embedded files and their content types.
#include "assets.h"

#include <cstring>
#include <string_view>

namespace cuvara {

// Defined in the generated ui_assets.cpp.
extern const Asset uiAssets[];
extern const size_t uiAssetCount;

// Scans the table in order for an exact, case-sensitive match. The result points into the embedded
// array, so callers must not free it; nullptr means no such path.
const Asset * findAsset(const std::string & path) {
    for (size_t i = 0; i < uiAssetCount; ++i)
        if (path == uiAssets[i].path) return &uiAssets[i];
    return nullptr;
}

std::string contentTypeFor(const std::string & path) {
    struct Row { const char * ext; const char * type; };
    static const Row rows[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    std::string_view p(path);
    for (const Row & r : rows) {
        size_t n = strlen(r.ext);
        // The size test must come first: for "a.js" against ".woff2", 4 - 6 would wrap around and
        // substr would throw. Matching is case-sensitive, so "A.PNG" falls through to
        // application/octet-stream.
        if (p.size() >= n && p.substr(p.size() - n) == r.ext) return r.type;
    }
    return "application/octet-stream";
}

}  // namespace cuvara

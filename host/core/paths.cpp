// Resolving the host's folders (joined with the system's separator) and making the per-run access token.
#include "core/paths.h"

#include <cstdio>
#include <cstdlib>

#include "lifecycle.h"
#include "platform.h"
#include "text.h"

namespace cuvara {

std::string homeDir, dataDir, cellarDir, engineDir, accessToken;
std::vector<std::string> scanDirs;

std::string randomToken() {
    unsigned char bytes[16];
    if (!platform::randomBytes(bytes, sizeof bytes)) return "";
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

namespace {

std::string makeToken() {
    std::string t = randomToken();
    if (t.empty()) {
        // Serving with a guessable token would open the endpoint to every local program.
        fprintf(stderr, "Cuvara: the system's random source failed\n");
        std::abort();
    }
    return t;
}

}  // namespace

void initPaths() {
    homeDir = platform::homeFolder();
    // The host's own test runs give each host a throw-away home where the system decides the profile folder
    // itself (Windows under Wine ignores the environment there).
    if (const char * home = getenv("CUVARA_TEST_HOME"); home && *home && testHooksOn()) homeDir = home;
    dataDir = joinPath(homeDir, "Cuvara");
    cellarDir = joinPath(dataDir, "Cellar");
    scanDirs = {joinPath(homeDir, "Downloads"), joinPath(homeDir, "Documents"), joinPath(homeDir, "Models")};
    const char * bin = getenv("CUVARA_BIN");
    engineDir = (bin && *bin) ? std::string(bin) : joinPath(platform::executableFolder(), "engine");
    accessToken = makeToken();
}

std::string programPath(const std::string & name) { return joinPath(engineDir, name + platform::programSuffix); }

bool tokenMatches(const std::string & given) {
    if (accessToken.empty() || given.size() != accessToken.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ accessToken[i]);
    return diff == 0;
}

}  // namespace cuvara

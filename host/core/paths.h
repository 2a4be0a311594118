// Process-wide paths and the access token, set once by initPaths before the server starts and read
// without locks afterwards. Nothing here creates folders: each writer creates what it needs.
#pragma once

#include <string>
#include <vector>

namespace cuvara {

extern std::string homeDir;     // the user's home folder ("" when it cannot be found)
extern std::string dataDir;     // homeDir/Cuvara: store.json, engine.log, bench.json
extern std::string cellarDir;   // dataDir/Cellar: the managed model folder
extern std::vector<std::string> scanDirs;  // Downloads, Documents, Models under homeDir, in that order
extern std::string engineDir;   // $CUVARA_BIN when set and not empty, else "engine" beside the program
extern std::string accessToken; // 32 lowercase hex digits from the kernel's random source, per run

void initPaths();

// engineDir joined with a program name and the platform's program suffix ("llama-server" ...).
std::string programPath(const std::string & name);

// 32 lowercase hex digits from the kernel's random source, or "" when it cannot be read.
std::string randomToken();

// Byte-for-byte comparison with accessToken that takes the same time wherever the first difference is.
bool tokenMatches(const std::string & given);

}  // namespace cuvara

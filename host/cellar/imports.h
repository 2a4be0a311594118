// Imports: a GGUF file from anywhere on the machine copied or moved into the cellar as an "import" job.
// A copy goes through "<target>.part" and leaves nothing behind when it fails or is cancelled; the target
// name stays reserved while the job runs, so no other import, rename or blend can choose it meanwhile.
#pragma once

#include <string>

namespace cuvara {

// Checks the path and starts the job. Returns "" and sets `id`, or the error for the user.
std::string startImport(const std::string & path, bool move, std::string & id);

}  // namespace cuvara

// The inspection report: one line of JSON describing a GGUF file's metadata and tensor table, read without
// loading tensor data.
#pragma once

#include <string>

namespace cuvara {

// The report text of the file at path (a byte path). Never throws on a bad file: a file that cannot be read
// as GGUF gives kInvalidReport. detailed adds the tensors member (at most the first 4000 tensors).
std::string inspect_gguf(const std::string & path, bool detailed);

inline constexpr const char * kInvalidReport = R"({"ok":false,"error":"not a valid GGUF file"})";

}  // namespace cuvara

// "cuvara.download": fetching a GGUF file from an https link into the cellar as a background job. The
// body grows in "<name>.part" beside a small "<name>.part.origin" record of the link and the server's
// validator; a later download of the same link resumes with a range request guarded by If-Range, any
// other download of that name starts over. Two downloads of one name never write at the same time.
#pragma once

#include <optional>
#include <string>

#include "rpc.h"

namespace cuvara {

// The message for a link that is not "https://" followed by non-blank characters.
extern const char * const badLinkMessage;

// The link as the job keeps it: trimmed, and a hub file-page link ("/blob/") turned into the file's
// link ("/resolve/"). Empty when the link is refused.
std::optional<std::string> downloadLink(const std::string & url);

// The cellar file name a link saves as: its last non-empty path element without query or fragment
// (linkTitle), "model" when the path names nothing, ".gguf" appended when missing, every character outside
// [A-Za-z0-9._+-] replaced by "_".
std::string downloadFileName(const std::string & link);

// What a download started without a title is called: the link's last non-empty path element without its
// query or fragment ("https://host/a/model.gguf/?x=1" is "model.gguf"), the host name for a bare host.
std::string linkTitle(const std::string & link);

struct DownloadStart {
    std::string id;     // the new job, or the running job of the same link
    std::string error;  // set when the link is refused; no job then
};
DownloadStart startDownload(const std::string & url, const std::string & title);

// Adds "cuvara.download" and the catalog's row ("cuvara.catalog"), which reads the running downloads.
void registerDownloadMethods(MethodTable & table);

}  // namespace cuvara

// The built-in catalog: twelve recommended GGUF models, each returned with the cellar name its download
// gets, whether that file is already in the cellar and the id of a download fetching it right now.
// The rows are built once at start-up (before serving) and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "rpc.h"

namespace cuvara {

struct CatalogRow {
    std::string id;
    std::string title;
    std::string note;
    std::string url;   // https link ending in the file's name
    int mb = 0;        // approximate download size in megabytes
    std::vector<std::string> tags;
};

// The public model hub's host name (and port, if any): $CUVARA_HUB_HOST when set and not empty, else
// "huggingface.co". Read once by initCatalog; a mirror of the hub can stand in for it.
const std::string & hubHost();

// Reads the hub setting and builds the rows. Called once from registerCatalogMethods.
void initCatalog();
const std::vector<CatalogRow> & catalogRows();

// "cuvara.catalog": every row plus "file", "have" and "job".
Json catalogEntries();

void registerCatalogMethods(MethodTable & table);

}  // namespace cuvara

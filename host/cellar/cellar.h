// The cellar as the page sees it: the listing of bottles from the cellar and the user's three common
// folders, and the file operations on bottles (delete, rename), the file manager and the open-file dialog.
// Delete and rename touch only files directly inside the cellar.
#pragma once

#include <string>

#include "rpc.h"

namespace cuvara {

// {"dir", "bottles", "disk_free"}: the cellar first, then Downloads, Documents and Models, no subfolders,
// each file once (by its resolved path); cellar bottles first, newer first, otherwise in scan order.
Json listCellar();

// Each returns "" on success, else the message for the user.
std::string deleteBottle(const std::string & path);
std::string renameBottle(const std::string & path, const std::string & name, std::string & newPath);

// The rows "cuvara.cellar", "cuvara.inspect", "cuvara.delete", "cuvara.rename", "cuvara.reveal",
// "cuvara.pick" and "cuvara.import"; compiles the cellar's patterns.
void registerCellarMethods(MethodTable & table);

}  // namespace cuvara

// The cellar as the page sees it: the listing of bottles from the cellar and the user's three common
// folders, and the file operations on bottles (delete, rename), the file manager and the open-file dialog.
// Delete and rename touch only files directly inside the cellar.
#pragma once

#include <functional>
#include <string>

#include "rpc.h"

namespace cuvara {

// {"dir", "bottles", "disk_free"}: the cellar first, then Downloads, Documents and Models, no subfolders,
// each file once (by its resolved path); cellar bottles first, newer first, otherwise in scan order.
Json listCellar();

// Whoever keeps bottles open (the engine) tells the cellar how to let go of one: `release` runs before a bottle
// is deleted (its holder stops using it if it does), `renamed` after one was renamed (its holder follows the
// new name). Set once while the host starts, before any call is served; unset hooks do nothing.
struct BottleHooks {
    std::function<void(const std::string & path)> release;
    std::function<void(const std::string & from, const std::string & to)> renamed;
};
void setBottleHooks(BottleHooks hooks);

// Each returns "" on success, else the message for the user.
std::string deleteBottle(const std::string & path);
std::string renameBottle(const std::string & path, const std::string & name, std::string & newPath);

// The rows "cuvara.cellar", "cuvara.inspect", "cuvara.delete", "cuvara.rename", "cuvara.reveal",
// "cuvara.pick" and "cuvara.import"; compiles the cellar's patterns.
void registerCellarMethods(MethodTable & table);

}  // namespace cuvara

// The page's chat history ("cuvara:chats" in the store), saved by merging: every page sends only the chats
// it changed and the ids it deleted, and gets back the list as it now stands. A chat's newest change wins, a
// deleted id is remembered ("cuvara:chatsGone") so that no page can bring it back by an ordinary save, only by
// a deliberate restore (an import), and only the newest chats are kept. Other pages of this process learn of a change through the "cuvara-chats" event.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>

#include "rpc.h"

namespace cuvara {

constexpr size_t chatsKept = 200;       // the newest chats, by their "at"
constexpr size_t deletionsKept = 2000;  // the newest remembered deletions

struct MergedChats {
    Json chats;             // newest first
    Json gone;              // [{"id", "at"}], newest first
    bool changed = false;   // differs from what was stored
};

// Merges `changed` (chat records, each with an "id") and `deleted` (ids) into the stored list and deletions.
// A chat's change time is its "changed", else its "at" (milliseconds); the later one wins, an equal one is
// taken from `changed`. `restored` are chat records brought back on purpose: their ids leave the remembered
// deletions (a deletion in the same save included), then they merge like `changed`. `now` stamps the new
// deletions. Throws std::invalid_argument for a record that is not a chat.
MergedChats mergeChats(const Json & stored, const Json & gone, const Json & changed, const Json & deleted, int64_t now,
                       const Json & restored = Json::array());

// A renamed bottle keeps its blind votes and the compared replies that name it: in the stored votes
// ("cuvara:votes", each {a, b, vote, at}) and the chats' replies ("replies"[].path), every path for which
// `isOld` holds becomes `to` (as the page names it). A chat so changed takes `now` as its change time, so pages
// take it over their own copy; they are told through "cuvara-chats". Returns the file system's message on failure.
std::optional<std::string> followBottleRename(const std::function<bool(const std::string &)> & isOld,
                                              const std::string & to, int64_t now);

// "cuvara.saveChats": {changed, deleted, restored, page} -> the merged list.
void registerHistoryMethods(MethodTable & table);

}  // namespace cuvara

// The merged saving of the chat history; see history.h.
#include "history.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "events.h"
#include "store.h"

namespace cuvara {

namespace {

// Merges a page's chat changes into the stored list and rewrites stored paths after a bottle is
// renamed. A save runs mergeChats inside the store's update callback, writes both lists back only
// if they differ, then emits an event and replies with the merged list. The rename also works
// inside one update and raises the change time of the chats it touches, which is what makes its
// version win in later merges.
const char * const chatsMember = "cuvara:chats";
const char * const goneMember = "cuvara:chatsGone";
const char * const votesMember = "cuvara:votes";

// Ids are text from the page; an imported or older record may carry a number.
std::optional<std::string> idOf(const Json & id) {
    // A numeric id 17 and the text "17" give the same key, so they count as one chat.
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number()) return id.dump();
    return std::nullopt;
}

double numberOr(const Json & obj, const char * key, double fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

double changeTime(const Json & chat) { return numberOr(chat, "changed", numberOr(chat, "at", 0)); }

bool isChat(const Json & c) {
    return c.is_object() && c.contains("id") && idOf(c["id"]) && c.contains("msgs") && c["msgs"].is_array();
}

}  // namespace

MergedChats mergeChats(const Json & stored, const Json & gone, const Json & changed, const Json & deleted, int64_t now,
                       const Json & restored) {
    // Collected before the deletions are read, because both loops below skip these ids: a restore
    // beats a remembered deletion and one sent in the same save.
    std::set<std::string> back;  // ids restored in this save
    if (restored.is_array())
        for (const Json & c : restored) {
            if (!isChat(c)) throw std::invalid_argument("a restored chat needs an id and its messages");
            back.insert(*idOf(c["id"]));
        }
    std::vector<Json> deletions;
    std::map<std::string, size_t> goneAt;
    if (gone.is_array())
        for (const Json & g : gone)
            if (g.is_object() && g.contains("id"))
                if (auto id = idOf(g["id"]); id && !goneAt.count(*id) && !back.count(*id)) {
                    goneAt[*id] = deletions.size();
                    deletions.push_back(g);
                }
    if (deleted.is_array())
        for (const Json & d : deleted) {
            auto id = idOf(d);
            if (!id) throw std::invalid_argument("a deleted chat needs its id");
            // An id that is already remembered keeps its first deletion time, so repeating a
            // deletion does not count as a change.
            if (goneAt.count(*id) || back.count(*id)) continue;
            goneAt[*id] = deletions.size();
            deletions.push_back(Json{{"id", d}, {"at", now}});
        }

    std::vector<Json> list;
    std::map<std::string, size_t> at;
    if (stored.is_array())
        for (const Json & c : stored) {
            // A malformed stored record is dropped quietly, while a malformed incoming one throws,
            // so one bad old record cannot block every save. Of stored duplicates the first is
            // kept.
            if (!isChat(c)) continue;
            std::string id = *idOf(c["id"]);
            if (goneAt.count(id) || at.count(id)) continue;
            at[id] = list.size();
            list.push_back(c);
        }
    std::vector<Json> incoming;
    if (changed.is_array())
        for (const Json & c : changed) {
            if (!isChat(c)) throw std::invalid_argument("a changed chat needs an id and its messages");
            incoming.push_back(c);
        }
    // Restored chats come after the changed ones, so with equal change times the restored record
    // is the one that stays.
    if (restored.is_array()) incoming.insert(incoming.end(), restored.begin(), restored.end());
    for (const Json & c : incoming) {
        std::string id = *idOf(c["id"]);
        // The page may still hold a chat deleted elsewhere; its copy is ignored here and the reply
        // no longer lists it.
        if (goneAt.count(id)) continue;
        if (auto it = at.find(id); it == at.end()) {
            at[id] = list.size();
            list.push_back(c);
        } else if (changeTime(c) >= changeTime(list[it->second])) {
            // With a stored change time of 500, an incoming 500 or 501 replaces the record in its
            // place, and 499 is ignored.
            list[it->second] = c;
        }
    }
    // Sorted by "at", not by change time, so editing an old chat does not move it up. The sort
    // must come before the cut, which drops from the end, and being stable it keeps the order of
    // equal times.
    std::stable_sort(list.begin(), list.end(),
                     [](const Json & a, const Json & b) { return numberOr(a, "at", 0) > numberOr(b, "at", 0); });
    if (list.size() > chatsKept) list.resize(chatsKept);
    std::stable_sort(deletions.begin(), deletions.end(),
                     [](const Json & a, const Json & b) { return numberOr(a, "at", 0) > numberOr(b, "at", 0); });
    if (deletions.size() > deletionsKept) deletions.resize(deletionsKept);

    MergedChats out;
    out.chats = Json(list);
    out.gone = Json(deletions);
    // A member that is not an array compares as an empty list, so an empty save into an empty
    // store reports no change.
    out.changed = out.chats != (stored.is_array() ? stored : Json::array()) ||
                  out.gone != (gone.is_array() ? gone : Json::array());
    return out;
}

std::optional<std::string> followBottleRename(const std::function<bool(const std::string &)> & isOld,
                                              const std::string & to, int64_t now) {
    // Returns true only when it replaced the path, which is how the loops below know that
    // something changed.
    auto follow = [&](Json & path) {
        if (!path.is_string() || !isOld(path.get<std::string>())) return false;
        path = to;
        return true;
    };
    bool chatsChanged = false;
    std::optional<std::string> err = storeUpdate([&](StoreMembers & members) {
        bool changed = false;
        if (auto v = members.find(votesMember); v != members.end() && v->second.is_array())
            for (Json & vote : v->second)
                if (vote.is_object())
                    for (const char * side : {"a", "b"})
                        if (vote.contains(side) && follow(vote[side])) changed = true;
        if (auto c = members.find(chatsMember); c != members.end() && c->second.is_array())
            for (Json & chat : c->second) {
                if (!isChat(chat)) continue;
                bool mine = false;
                // The loop does not stop at the first match, as several replies in one chat may
                // name the renamed bottle.
                for (Json & m : chat["msgs"])
                    if (m.is_object() && m.contains("replies") && m["replies"].is_array())
                        for (Json & r : m["replies"])
                            if (r.is_object() && r.contains("path") && follow(r["path"])) mine = true;
                if (!mine) continue;
                // The time must pass the chat's old one even if that lies ahead of the clock: with
                // now 1000 and a stored 1500 it becomes 1501. At an equal time, a page saving its
                // old copy would win the merge and bring the old path back.
                chat["changed"] = std::max(now, static_cast<int64_t>(changeTime(chat)) + 1);
                chatsChanged = changed = true;
            }
        return changed;
    });
    // Sent after the update has returned, and only for chats: a rename that touched votes alone
    // emits nothing.
    if (!err && chatsChanged) emit("cuvara-chats", Json{{"page", ""}});
    return err;
}

void registerHistoryMethods(MethodTable & table) {
    table.add("cuvara.saveChats", [](const Json & a) {
        // A missing list counts as empty, so a call that sends no changes still gets the current
        // list back.
        Json changed = a.is_object() && a.contains("changed") ? a["changed"] : Json::array();
        Json deleted = a.is_object() && a.contains("deleted") ? a["deleted"] : Json::array();
        Json restored = a.is_object() && a.contains("restored") ? a["restored"] : Json::array();
        std::string page = argString(a, "page");
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        // Declared outside the callback because the reply needs the merged list even when nothing
        // had to be written.
        MergedChats merged;
        std::optional<std::string> err = storeUpdate([&](StoreMembers & members) {
            merged = mergeChats(members[chatsMember], members[goneMember], changed, deleted, now, restored);
            if (!merged.changed) return false;
            members[chatsMember] = merged.chats;
            members[goneMember] = merged.gone;
            return true;
        });
        if (err) return Reply::fail(*err);
        if (merged.changed) emit("cuvara-chats", Json{{"page", page}});
        return Reply::ok(merged.chats);
    });
}

}  // namespace cuvara

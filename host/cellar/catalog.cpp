// "cuvara.catalog": the twelve recommended bottles. The rows are fixed; only "have" (the cellar holds a
// file of exactly that name) and "job" (a running download of exactly that link) are looked up per call.
#include "catalog.h"

#include <cstdlib>
#include <set>

#include "jobs.h"
#include "core/paths.h"
#include "platform.h"

namespace cuvara {

namespace {

// Pasted into each hub row's link while initCatalog builds the rows, so a change made after that
// would not reach links already built.
std::string hubHostName = "huggingface.co";
// Filled by initCatalog and handed out by reference through catalogRows, so a second initCatalog
// would invalidate row references that callers still hold.
std::vector<CatalogRow> rows;

// The house blend comes from our own download server; every other row from the public hub.
const char * const houseBlendUrl = "https://dl.cuvara.app/cellar/Cuvara-Corvello-1.2B-Q8_0.gguf";

// A hub row before its link exists: the repository and file stay apart because the host is known
// only at run time. The tags are a vector so that rows may carry different numbers of them.
struct HubRow {
    const char * id;
    const char * title;
    const char * note;
    const char * repo;  // publishing account and repository on the hub
    const char * file;
    int mb;
    std::vector<std::string> tags;
};

std::string hubUrl(const char * repo, const char * file) {
    return "https://" + hubHostName + "/" + repo + "/resolve/main/" + file;
}

// Names of the cellar folder's entries; empty when it cannot be read.
std::set<std::string> cellarNames() {
    std::vector<std::string> entries;
    platform::listFolder(cellarDir, entries);
    return std::set<std::string>(entries.begin(), entries.end());
}

}  // namespace

const std::string & hubHost() { return hubHostName; }

void initCatalog() {
    const char * hub = getenv("CUVARA_HUB_HOST");
    if (hub && *hub) hubHostName = hub;

    // Makes a repeated call rebuild the list instead of doubling it.
    rows.clear();
    // Carries its full link, so the hub setting leaves it alone. Non-ASCII characters are written
    // as UTF-8 bytes in hex; a hex escape swallows any hex digits that follow it, so keep a space
    // or other non-hex character after the last byte.
    rows.push_back({"corvello", "Cuvara Corvello 1.2B \xc2\xb7 Q8_0",
                    "Our own blend: Llama 3.2 1B fine-tunes fused into one bottle \xe2\x80\x94 reasoning, maths and chat",
                    houseBlendUrl, 1260, {"\xf0\x9f\x8d\xb7 house blend", "1.2B", "smart"}});
    // The order here is the order in the reply, after the house blend.
    const HubRow hubRows[] = {
        {"l32-1b-q4", "Llama 3.2 1B Instruct \xc2\xb7 Q4_0", "Tiny and very fast \xe2\x80\x94 great first bottle",
         "bartowski/Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q4_0.gguf", 771,
         {"\xe2\x9a\xa1 max tps", "1B", "chat"}},
        {"l32-1b-q8", "Llama 3.2 1B Instruct \xc2\xb7 Q8_0", "Near-lossless, best blending base",
         "bartowski/Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q8_0.gguf", 1321, {"1B", "blend base"}},
        {"l32-1b-base", "Llama 3.2 1B Base \xc2\xb7 Q8_0", "Pretrained base, pair with Instruct for fusion",
         "QuantFactory/Llama-3.2-1B-GGUF", "Llama-3.2-1B.Q8_0.gguf", 1321, {"1B", "blend"}},
        {"qwen25-15", "Qwen2.5 1.5B Instruct \xc2\xb7 Q4_0", "Strong multilingual small model",
         "bartowski/Qwen2.5-1.5B-Instruct-GGUF", "Qwen2.5-1.5B-Instruct-Q4_0.gguf", 937, {"1.5B", "chat"}},
        {"qwen3-17", "Qwen3 1.7B \xc2\xb7 Q4_0", "Thinking-capable Qwen3",
         "unsloth/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q4_0.gguf", 1060, {"1.7B", "reasoning"}},
        {"smol2-17", "SmolLM2 1.7B Instruct \xc2\xb7 Q4_0", "Tiny, quick and friendly",
         "bartowski/SmolLM2-1.7B-Instruct-GGUF", "SmolLM2-1.7B-Instruct-Q4_0.gguf", 991, {"1.7B", "chat"}},
        {"hermes3-3b", "Hermes 3 Llama 3.2 3B \xc2\xb7 Q4_0", "Bigger, smarter, still laptop-friendly",
         "bartowski/Hermes-3-Llama-3.2-3B-GGUF", "Hermes-3-Llama-3.2-3B-Q4_0.gguf", 1920, {"3B", "chat"}},
        {"qwen3-4b", "Qwen3 4B \xc2\xb7 Q4_K_M", "Best all-rounder for 8 GB laptops, thinks before it answers",
         "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 2500, {"4B", "reasoning"}},
        {"gemma3-4b", "Gemma 3 4B Instruct \xc2\xb7 Q4_K_M", "Google's friendly 4B, great at writing",
         "unsloth/gemma-3-4b-it-GGUF", "gemma-3-4b-it-Q4_K_M.gguf", 2490, {"4B", "chat"}},
        {"qwen25c-7b", "Qwen2.5 Coder 7B Instruct \xc2\xb7 Q4_K_M", "Coding helper, needs 16 GB RAM",
         "bartowski/Qwen2.5-Coder-7B-Instruct-GGUF", "Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf", 4680, {"7B", "code"}},
        {"l31-8b", "Llama 3.1 8B Instruct \xc2\xb7 Q4_K_M", "Big classic, needs 16 GB RAM",
         "bartowski/Meta-Llama-3.1-8B-Instruct-GGUF", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4920, {"8B", "chat"}},
    };
    for (const HubRow & r : hubRows)
        rows.push_back({r.id, r.title, r.note, hubUrl(r.repo, r.file), r.mb, r.tags});
}

const std::vector<CatalogRow> & catalogRows() { return rows; }

// The folder is listed once per call and each row is then looked up in that set, while running
// jobs are asked for row by row.
Json catalogEntries() {
    std::set<std::string> present = cellarNames();
    Json list = Json::array();
    for (const CatalogRow & row : rows) {
        // The text after the last slash, such as "Qwen3-1.7B-Q4_0.gguf". A link with a query
        // string would carry it into the name, and "have" would then miss the file.
        std::string file = row.url.substr(row.url.rfind('/') + 1);
        Json entry = Json::object();
        entry["id"] = row.id;
        entry["title"] = row.title;
        entry["note"] = row.note;
        entry["url"] = row.url;
        entry["mb"] = row.mb;
        entry["tags"] = row.tags;
        entry["file"] = file;
        // A byte-for-byte match on the name alone: a bottle that was renamed counts as absent, and
        // the file's content is not looked at.
        entry["have"] = present.count(file) > 0;
        std::string job = runningJobFor(row.url);
        // An empty id means that no download is running and becomes JSON null, not an empty
        // string.
        entry["job"] = job.empty() ? Json(nullptr) : Json(job);
        list.push_back(std::move(entry));
    }
    return list;
}

void registerCatalogMethods(MethodTable & table) {
    // Fills the rows before the method is added, so that a call cannot meet an empty list.
    initCatalog();
    table.add("cuvara.catalog", [](const Json &) { return Reply::ok(catalogEntries()); });
}

}  // namespace cuvara

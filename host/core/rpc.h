// The call endpoint's data: the method table (one row per method, filled once before serving), the
// argument readers every handler uses, and handleCall, which turns one HTTP request into one reply.
// handleCall never lets a handler's fault escape: it answers it as an error and the host keeps serving.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace cuvara {

// Ordered so that a value the page stored comes back with its members in the order it sent them.
using Json = nlohmann::ordered_json;

// What a handler returns: a value, or an error text for the user (the error wins).
struct Reply {
    Json value;
    std::string error;
    bool failed = false;

    static Reply ok(Json v = nullptr) { return Reply{std::move(v), "", false}; }
    static Reply fail(std::string message) { return Reply{nullptr, std::move(message), true}; }
};

// A handler reads its arguments with the readers below and calls typed functions.
using Handler = std::function<Reply(const Json & args)>;

class MethodTable {
public:
    void add(const std::string & name, Handler handler);  // a second row of the same name is a bug
    const Handler * find(const std::string & name) const;
    size_t size() const { return rows_.size(); }
private:
    std::unordered_map<std::string, Handler> rows_;
};

// Each subsystem fills its rows through one function of this shape (registerCoreMethods, ...).
using RegisterMethods = void (*)(MethodTable &);

// ---- argument readers: the conventions every handler follows ----

// A string is taken unchanged; a number becomes its shortest decimal text without exponent;
// anything else (missing, null, boolean, array, object) gives "".
std::string argString(const Json & args, const char * key);
// A number is taken unchanged; a string holding a decimal floating-point number is parsed;
// anything else gives `fallback`.
double num(const Json & args, const char * key, double fallback);
// Only true or false count; anything else gives `fallback`.
bool argBool(const Json & args, const char * key, bool fallback);

// The shortest decimal text of a number without exponent (2 -> "2", 0.5 -> "0.5").
std::string numberText(double v);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than failing.
std::string compact(const Json & v);

// A kept history: a file holding one JSON array, newest first. Reading gives an empty array for a missing or
// unreadable file; adding puts `entry` first, keeps the newest `kept` and replaces the file whole (makes its
// folder); false when the file could not be written. Callers hold their own lock around both.
Json readJsonList(const std::string & path);
bool prependToJsonList(const std::string & path, const Json & entry, size_t kept);

// ---- the endpoint ----

struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;
};

// One "/api/call" request. `token` is the X-Cuvara header ("" when missing).
HttpReply handleCall(const MethodTable & table, const std::string & httpMethod, const std::string & token,
                     const std::string & body);

}  // namespace cuvara

// The call envelope, the argument readers and handleCall.
#include "rpc.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

namespace cuvara {

void MethodTable::add(const std::string & name, Handler handler) {
    if (!rows_.emplace(name, std::move(handler)).second) {
        fprintf(stderr, "Cuvara: method %s registered twice\n", name.c_str());
        std::abort();
    }
}

const Handler * MethodTable::find(const std::string & name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::string numberText(double v) {
    if (!std::isfinite(v)) return "";
    char buf[512];  // the fixed form of the largest double has 309 digits
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return "";
    std::string s(buf, r.ptr);
    return s == "-0" ? "0" : s;
}

namespace {

const Json * member(const Json & args, const char * key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// The decimal floating-point forms a number argument may arrive in as text.
bool parseDecimal(const std::string & s, double & out) {
    const char * first = s.data();
    const char * last = first + s.size();
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first == '+' || *first == '-') return false;  // one sign at most
    }
    double v = 0;
    auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != last) return false;
    out = v;
    return true;
}

bool equalsIgnoringCase(const std::string & a, const char * b) {
    size_t n = 0;
    for (; b[n]; ++n) {
        if (n >= a.size()) return false;
        char x = a[n], y = b[n];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return n == a.size();
}

// Only the first JSON value of a body counts; whatever follows it is ignored. Discarded when there is none.
Json firstValue(const std::string & body) {
    Json v = Json::parse(body, nullptr, false);  // the common case: exactly one value
    if (!v.is_discarded()) return v;
    try {
        std::istringstream in(body);
        in >> v;
        return v;
    } catch (const std::exception &) {
        return Json(Json::value_t::discarded);
    }
}

bool hex4(const std::string & s, size_t at, unsigned & out) {
    if (at + 4 > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        unsigned d = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : 16;
        if (d == 16) return false;
        out = out * 16 + d;
    }
    return true;
}

// The text with every \uXXXX escape of an unpaired surrogate inside a string turned into \ufffd.
std::string withoutLoneSurrogates(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!inString || c != '\\' || i + 1 >= text.size()) {
            if (c == '"') inString = !inString;
            out += c;
            ++i;
            continue;
        }
        unsigned cp = 0, low = 0;
        if (text[i + 1] != 'u' || !hex4(text, i + 2, cp) || cp < 0xD800 || cp > 0xDFFF) {
            out.append(text, i, 2);  // any other escape, kept whole so that an escaped quote stays inside
            i += 2;
            continue;
        }
        bool paired = cp <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0 && hex4(text, i + 8, low) &&
                      low >= 0xDC00 && low <= 0xDFFF;
        if (paired) {
            out.append(text, i, 12);
            i += 12;
        } else {
            out += "\\ufffd";
            i += 6;
        }
    }
    return out;
}

HttpReply jsonReply(const Json & body) { return {200, "application/json", compact(body) + "\n"}; }

HttpReply failure(const std::string & message) { return jsonReply(Json{{"ok", false}, {"error", message}}); }

}  // namespace

std::string argString(const Json & args, const char * key) {
    const Json * v = member(args, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return numberText(v->get<double>());  // numbers arrive as doubles, integers too
    return "";
}

double num(const Json & args, const char * key, double fallback) {
    const Json * v = member(args, key);
    if (!v) return fallback;
    if (v->is_number()) return v->get<double>();
    double parsed;
    if (v->is_string() && parseDecimal(v->get<std::string>(), parsed)) return parsed;
    return fallback;
}

bool argBool(const Json & args, const char * key, bool fallback) {
    const Json * v = member(args, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string compact(const Json & v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json readJsonList(const std::string & path) {
    std::optional<std::string> text = readWholeFile(path);
    if (!text) return Json::array();
    Json list = Json::parse(*text, nullptr, false);
    return list.is_array() ? list : Json::array();
}

bool prependToJsonList(const std::string & path, const Json & entry, size_t kept) {
    Json list = readJsonList(path);
    list.insert(list.begin(), entry);
    if (list.size() > kept) list.erase(list.begin() + kept, list.end());
    makeFolders(dirName(path));
    return replaceFile(path, compact(list)).empty();
}

HttpReply handleCall(const MethodTable & table, const std::string & httpMethod, const std::string & token,
                     const std::string & body) {
    if (httpMethod != "POST" || !tokenMatches(token)) return {403, "text/plain", "forbidden"};

    Json request = firstValue(body);
    // A lone surrogate escape is valid JSON that the parser refuses (the page makes one when it cuts a
    // text between the two halves of an emoji): read it as U+FFFD.
    if (request.is_discarded() && body.find("\\u") != std::string::npos)
        request = firstValue(withoutLoneSurrogates(body));
    if (!request.is_object()) return failure("bad request");
    Json method = nullptr, args = nullptr;
    for (auto it = request.begin(); it != request.end(); ++it) {  // the envelope's key names ignore case
        if (equalsIgnoringCase(it.key(), "method")) method = it.value();
        else if (equalsIgnoringCase(it.key(), "args")) args = it.value();
    }
    if (!method.is_string() || !(args.is_object() || args.is_null())) return failure("bad request");
    std::string name = method.get<std::string>();

    const Handler * handler = table.find(name);
    if (!handler) return failure("unknown method " + name);
    if (args.is_null()) args = Json::object();

    Reply r;
    try {
        r = (*handler)(args);
    } catch (const std::exception & e) {
        return failure(e.what());
    } catch (...) {
        return failure("the handler failed");
    }
    if (r.failed) return failure(r.error);
    return jsonReply(Json{{"ok", true}, {"value", std::move(r.value)}});
}

}  // namespace cuvara

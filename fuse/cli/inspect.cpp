// GGUF inspection: reads a file's header, metadata and tensor table through ggml's GGUF reader and writes the
// report by hand, key by key. Reads untrusted bytes: never asserts on the file's content and never calls a
// ggml accessor whose type check could abort (every value's type is tested first).
#include "inspect.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "fuse_os.h"
#include "ggml.h"
#include "gguf.h"

namespace cuvara {

namespace {

struct GgufFree {
    void operator()(gguf_context * c) const { gguf_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// Strings longer than this are cut and marked with "...".
constexpr size_t kMaxStringBytes = 600;
// Arrays longer than this (and string arrays of kMaxStringElems or more) are summarised by type and count.
constexpr size_t kMaxArrayElems = 16;
constexpr size_t kMaxStringElems = 9;
// Tensors listed in a detailed report.
constexpr int64_t kMaxListedTensors = 4000;
// ggml compares every key and tensor name with all earlier ones, which is quadratic in the counts; a header
// claiming more than this many of either is refused before ggml reads it. Real models stay far below.
constexpr uint64_t kMaxEntries = 1 << 16;
// Least bytes one metadata entry and one tensor entry take in a file, and the fixed header
// (magic, version, tensor count, key count).
constexpr uint64_t kMinKvBytes = 8 + 1 + 4 + 1;
constexpr uint64_t kMinTensorBytes = 8 + 4 + 4 + 8;
constexpr uint64_t kHeaderBytes = 4 + 4 + 8 + 8;

std::string fmt_g(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The length of the well-formed UTF-8 character at s[i], or 0 when none starts there; `bad` is then the length
// of the ill-formed piece to replace (its maximal subpart: the lead byte and the continuation bytes that
// were still allowed after it).
size_t utf8_char(const std::string & s, size_t i, size_t & bad) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return 0;
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        bad = k + 1;
    }
    return len;
}

// JSON string content: quotes, backslashes and control bytes escaped, and every ill-formed UTF-8 piece
// written as U+FFFD, so that strict JSON readers take the report; well-formed text stays byte for byte.
std::string escape(const std::string & s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t bad = 1;
            const size_t len = utf8_char(s, i, bad);
            if (len) out.append(s, i, len);
            else out += "\xEF\xBF\xBD";
            i += len ? len : bad;
            continue;
        }
        ++i;
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out;
}

std::string quoted(const std::string & s) { return "\"" + escape(s) + "\""; }

// The element type's name as ggml spells it ("str", "f32", ...); "?" for a type ggml does not name.
std::string gguf_type_text(gguf_type t) {
    const char * n = gguf_type_name(t);
    return n ? n : "?";
}

template <typename T>
T element(const void * data, size_t i) {
    T v;
    std::memcpy(&v, static_cast<const char *>(data) + i * sizeof(T), sizeof(T));
    return v;
}

std::string render_array(const gguf_context * g, int64_t id) {
    const gguf_type at = gguf_get_arr_type(g, id);
    const size_t n = gguf_get_arr_n(g, id);
    const std::string summary = "[" + gguf_type_text(at) + " x " + std::to_string(n) + "]";
    if (at == GGUF_TYPE_ARRAY || n > kMaxArrayElems) return summary;
    if (at == GGUF_TYPE_STRING) {
        if (n >= kMaxStringElems) return summary;
        std::string out = "[";
        for (size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            out += gguf_get_arr_str(g, id, i);
        }
        return out + "]";
    }
    const void * data = n ? gguf_get_arr_data(g, id) : nullptr;
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        switch (at) {
            case GGUF_TYPE_UINT8: out += std::to_string(element<uint8_t>(data, i)); break;
            case GGUF_TYPE_INT8: out += std::to_string(element<int8_t>(data, i)); break;
            case GGUF_TYPE_UINT32: out += std::to_string(element<uint32_t>(data, i)); break;
            case GGUF_TYPE_INT32: out += std::to_string(element<int32_t>(data, i)); break;
            case GGUF_TYPE_FLOAT32: out += fmt_g(element<float>(data, i)); break;
            case GGUF_TYPE_BOOL: out += element<int8_t>(data, i) ? "true" : "false"; break;
            default: out += "?"; break;
        }
    }
    return out + "]";
}

// A metadata value as text, before escaping.
std::string render_value(const gguf_context * g, int64_t id) {
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT8: return std::to_string(gguf_get_val_u8(g, id));
        case GGUF_TYPE_INT8: return std::to_string(gguf_get_val_i8(g, id));
        case GGUF_TYPE_UINT16: return std::to_string(gguf_get_val_u16(g, id));
        case GGUF_TYPE_INT16: return std::to_string(gguf_get_val_i16(g, id));
        case GGUF_TYPE_UINT32: return std::to_string(gguf_get_val_u32(g, id));
        case GGUF_TYPE_INT32: return std::to_string(gguf_get_val_i32(g, id));
        case GGUF_TYPE_UINT64: return std::to_string(gguf_get_val_u64(g, id));
        case GGUF_TYPE_INT64: return std::to_string(gguf_get_val_i64(g, id));
        case GGUF_TYPE_FLOAT32: return fmt_g(gguf_get_val_f32(g, id));
        case GGUF_TYPE_FLOAT64: return fmt_g(gguf_get_val_f64(g, id));
        case GGUF_TYPE_BOOL: return gguf_get_val_bool(g, id) ? "true" : "false";
        case GGUF_TYPE_STRING: {
            std::string s = gguf_get_val_str(g, id);
            if (s.size() > kMaxStringBytes) {
                // Cut before a character, never inside one: half a UTF-8 sequence makes the report unreadable
                // to strict JSON readers such as the host's.
                size_t cut = kMaxStringBytes;
                while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
                s = s.substr(0, cut) + "...";
            }
            return s;
        }
        case GGUF_TYPE_ARRAY: return render_array(g, id);
        default: return "?";
    }
}

// The rendered value of key, or "" when the file lacks it.
std::string value_of(const gguf_context * g, const std::string & key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    return id < 0 ? std::string() : render_value(g, id);
}

// Element counts are signed 64-bit; a crafted file can make their sum exceed that range, so they stop at
// its top instead of overflowing.
void add_saturating(int64_t & total, int64_t n) {
    total = n > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + n;
}

// Refuses what ggml would read slowly or not at all: anything but a regular file (a directory, a pipe that
// never ends), and a header whose counts cannot fit in the file or exceed kMaxEntries.
bool plausible_file(const std::string & path) {
    uint64_t size = 0;
    if (!os::regular_file_size(path, size) || size < kHeaderBytes) return false;
    std::FILE * f = os::open_file(path, "rb");
    if (!f) return false;
    unsigned char h[kHeaderBytes];
    const bool read = std::fread(h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    if (!read || std::memcmp(h, "GGUF", 4) != 0) return false;
    uint64_t n_tensors = 0, n_kv = 0;
    std::memcpy(&n_tensors, h + 8, 8);
    std::memcpy(&n_kv, h + 16, 8);
    if (n_tensors > kMaxEntries || n_kv > kMaxEntries) return false;
    return kHeaderBytes + n_kv * kMinKvBytes + n_tensors * kMinTensorBytes <= size;
}

std::string report_of(const std::string & path, bool detailed) {
    if (!plausible_file(path)) return kInvalidReport;
    gguf_init_params params = {/*no_alloc=*/true, /*ctx=*/nullptr};
    GgufPtr ctx(gguf_init_from_file(path.c_str(), params));
    if (!ctx) return kInvalidReport;
    const gguf_context * g = ctx.get();

    const int64_t arch_id = gguf_find_key(g, "general.architecture");
    const std::string arch = arch_id < 0 ? "unknown" : render_value(g, arch_id);

    std::string out = "{\"ok\":true";
    out += ",\"version\":" + std::to_string(gguf_get_version(g));
    out += ",\"alignment\":" + std::to_string(gguf_get_alignment(g));
    out += ",\"arch\":" + quoted(arch);
    out += ",\"name\":" + quoted(value_of(g, "general.name"));
    // n_layer's key, colon and opening quote stay together: the command line searches for them
    out += ",\"n_layer\":" + quoted(value_of(g, arch + ".block_count"));
    out += ",\"n_ctx_train\":" + quoted(value_of(g, arch + ".context_length"));
    out += ",\"n_embd\":" + quoted(value_of(g, arch + ".embedding_length"));
    out += ",\"n_head\":" + quoted(value_of(g, arch + ".attention.head_count"));
    out += ",\"n_head_kv\":" + quoted(value_of(g, arch + ".attention.head_count_kv"));
    out += ",\"size_label\":" + quoted(value_of(g, "general.size_label"));
    out += ",\"tokenizer\":" + quoted(value_of(g, "tokenizer.ggml.model"));
    out += std::string(",\"has_template\":") + (gguf_find_key(g, "tokenizer.chat_template") >= 0 ? "true" : "false");
    out += ",\"cuvara_recipe\":" + quoted(value_of(g, "cuvara.recipe"));

    out += ",\"kv\":[";
    bool first = true;
    const int64_t n_kv = gguf_get_n_kv(g);
    for (int64_t i = 0; i < n_kv; ++i) {
        const std::string key = gguf_get_key(g, i);
        if (key == "tokenizer.chat_template") continue;
        if (!first) out += ',';
        first = false;
        out += "[" + quoted(key) + "," + quoted(render_value(g, i)) + "]";
    }
    out += "]";

    // type name -> (tensor count, element count), in byte order of the name
    std::map<std::string, std::pair<int64_t, int64_t>> types;
    int64_t n_params = 0;
    uint64_t tensor_bytes = 0;
    std::string listed;
    const int64_t n_tensors = gguf_get_n_tensors(g);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const int64_t * ne = gguf_get_tensor_ne(g, i);
        const int64_t elems = ne[0] * ne[1] * ne[2] * ne[3];  // ggml checked that this fits
        const char * type_name = ggml_type_name(gguf_get_tensor_type(g, i));
        auto & t = types[type_name ? type_name : "?"];
        t.first += 1;
        add_saturating(t.second, elems);
        add_saturating(n_params, elems);
        tensor_bytes += gguf_get_tensor_size(g, i);
        if (detailed && i < kMaxListedTensors) {
            std::string dims = std::to_string(ne[0]);
            for (int d = 1; d < 4 && ne[d] != 1; ++d) dims += "x" + std::to_string(ne[d]);
            if (i) listed += ',';
            listed += "[" + quoted(gguf_get_tensor_name(g, i)) + ",\"" + (type_name ? type_name : "?") + "\",\"" +
                      dims + "\"]";
        }
    }
    out += ",\"n_tensors\":" + std::to_string(n_tensors);
    out += ",\"n_params\":" + std::to_string(n_params);
    out += ",\"tensor_bytes\":" + std::to_string(tensor_bytes);
    out += ",\"bpw\":" + fmt_g(n_params > 0 ? double(tensor_bytes) * 8.0 / double(n_params) : 0.0);
    out += ",\"types\":[";
    first = true;
    for (const auto & [name, counts] : types) {
        if (!first) out += ',';
        first = false;
        out += "[\"" + name + "\"," + std::to_string(counts.first) + "," + std::to_string(counts.second) + "]";
    }
    out += "]";
    if (detailed) out += ",\"tensors\":[" + listed + "]";
    out += "}";
    return out;
}

}  // namespace

std::string inspect_gguf(const std::string & path, bool detailed) {
    try {
        return report_of(path, detailed);
    } catch (const std::exception &) {
        return kInvalidReport;  // out of memory on a file whose values are too large to render
    }
}

}  // namespace cuvara

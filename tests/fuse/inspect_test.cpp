// The inspection report: member order and rendering on hand-made GGUF files, the whole report of a fixture
// model through the real tool, and an enumerated list of damaged files that must all give the invalid-file
// report without a crash (also under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/inspect.h"
#include "gguf.h"
#include "testkit.h"

using namespace testkit;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Checks the JSON text that cuvara::inspect_gguf returns for GGUF files built or damaged by the
// tests. Hand-made files go through GgufFile and report_of; the larger fixture model is also read
// through the command-line tool, whose output must equal the library's text plus a newline. For
// damage, layout_of walks the bytes of a valid file and records where each field lies, and small
// edit functions then change a copy of those bytes at these offsets. Files that stay readable must
// give parsable JSON, while unreadable ones must give exactly the text in kInvalid.
const std::string kInvalid = R"({"ok":false,"error":"not a valid GGUF file"})";

// A GGUF file written through ggml's own writer, with tensors whose data is all zero.
class GgufFile {
public:
    // The gguf context holds keys and the tensor table, the ggml context the tensors and their
    // data; both are needed until write() is done.
    GgufFile() : g_(gguf_init_empty()) {
        // A 64 MiB arena with no_alloc false, so each tensor gets real memory from it for the
        // writer to read.
        ggml_init_params p = {size_t(64) << 20, nullptr, false};
        c_ = ggml_init(p);
    }
    ~GgufFile() {
        gguf_free(g_);
        ggml_free(c_);
    }
    // Both handles are owned raw pointers, and a copy would free them twice.
    GgufFile(const GgufFile &) = delete;
    GgufFile & operator=(const GgufFile &) = delete;

    gguf_context * operator*() { return g_; }

    void tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne) {
        // Fills up to four extents with 1: {32, 10} becomes {32, 10, 1, 1}. ne is taken by value
        // for this.
        ne.resize(4, 1);
        ggml_tensor * t = ggml_new_tensor(c_, type, 4, ne.data());
        ggml_set_name(t, name.c_str());
        // Static because the pointer is kept with the tensor until the file is written, after this
        // call has returned.
        static char empty_data[1];
        if (!t->data) t->data = empty_data;  // a tensor without elements gets no buffer
        // Arena memory is not cleared by ggml, so zeroing makes the file the same on each run.
        std::memset(t->data, 0, ggml_nbytes(t));
        gguf_add_tensor(g_, t);
    }

    std::string write(const TempDir & dir, const std::string & name) {
        const std::string path = dir / name;
        EXPECT_TRUE(gguf_write_to_file(g_, path.c_str(), false)) << path;
        return path;
    }

private:
    gguf_context * g_;
    ggml_context * c_;
};

std::string report_of(const std::function<void(GgufFile &)> & fill, bool detailed = false) {
    TempDir dir;
    GgufFile f;
    fill(f);
    // The report is a string of its own, so the temporary folder can go when this function
    // returns.
    return cuvara::inspect_gguf(f.write(dir, "m.gguf"), detailed);
}

// The rendered value of key in a report's kv list, or "(absent)".
std::string kv_value(const json & report, const std::string & key) {
    // Entries are pairs of key and rendered text; the first match wins.
    for (const json & entry : report.at("kv"))
        if (entry.at(0) == key) return entry.at(1).get<std::string>();
    return "(absent)";
}

// Compares the whole report as text, which fixes the order of members, the number format and the
// escaping at once. Parsing it first would hide such changes.
TEST(Inspect, WholeReportOfAHandMadeFile) {
    const std::string report = report_of([](GgufFile & f) {
        gguf_context * g = *f;
        gguf_set_val_str(g, "general.architecture", "llama");
        gguf_set_val_str(g, "general.name", "Tiny \"one\"");
        gguf_set_val_u32(g, "llama.block_count", 2);
        gguf_set_val_u32(g, "llama.context_length", 64);
        gguf_set_val_u32(g, "llama.embedding_length", 32);
        gguf_set_val_u32(g, "llama.attention.head_count", 4);
        gguf_set_val_u32(g, "llama.attention.head_count_kv", 2);
        gguf_set_val_str(g, "general.size_label", "1M");
        gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
        // The template's text must not reach the report: the expected text has only has_template
        // true, and its kv list skips this key.
        gguf_set_val_str(g, "tokenizer.chat_template", "{{ messages }}");
        gguf_set_val_str(g, "cuvara.recipe", "name X\nout q8_0\n");
        gguf_set_val_u8(g, "t.u8", 200);
        gguf_set_val_i8(g, "t.i8", -5);
        gguf_set_val_u16(g, "t.u16", 65535);
        gguf_set_val_i16(g, "t.i16", -300);
        gguf_set_val_i64(g, "t.i64", -9000000000000000);
        // The largest unsigned 64-bit value; going through a signed or floating type would change
        // its digits.
        gguf_set_val_u64(g, "t.u64", 18446744073709551615ull);
        gguf_set_val_f32(g, "t.f32", 0.1f);
        gguf_set_val_f64(g, "t.f64", 1e-7);
        gguf_set_val_bool(g, "t.bool", false);
        const float fs[] = {1.5f, -2.0f, 1e10f};
        gguf_set_arr_data(g, "t.f32s", GGUF_TYPE_FLOAT32, fs, 3);
        // Four tensors of 320, 32, 1024 and 32 elements give n_params 1408. Their bytes are 640 +
        // 128 + 1088 + 128 = 1984, where q8_0 takes 34 bytes for 32 values, and 1984 * 8 / 1408
        // gives the 11.2727 in bpw.
        f.tensor("token_embd.weight", GGML_TYPE_F16, {32, 10});
        f.tensor("blk.0.attn_norm.weight", GGML_TYPE_F32, {32});
        f.tensor("blk.0.attn_q.weight", GGML_TYPE_Q8_0, {32, 32});
        f.tensor("output_norm.weight", GGML_TYPE_F32, {32});
    }, true);
    const std::string expected =
        R"({"ok":true,"version":3,"alignment":32,"arch":"llama","name":"Tiny \"one\"","n_layer":"2",)"
        R"("n_ctx_train":"64","n_embd":"32","n_head":"4","n_head_kv":"2","size_label":"1M","tokenizer":"llama",)"
        R"("has_template":true,"cuvara_recipe":"name X\nout q8_0\n","kv":[["general.architecture","llama"],)"
        R"(["general.name","Tiny \"one\""],["llama.block_count","2"],["llama.context_length","64"],)"
        R"(["llama.embedding_length","32"],["llama.attention.head_count","4"],)"
        R"(["llama.attention.head_count_kv","2"],["general.size_label","1M"],["tokenizer.ggml.model","llama"],)"
        R"(["cuvara.recipe","name X\nout q8_0\n"],["t.u8","200"],["t.i8","-5"],["t.u16","65535"],)"
        R"(["t.i16","-300"],["t.i64","-9000000000000000"],["t.u64","18446744073709551615"],["t.f32","0.1"],)"
        R"(["t.f64","1e-07"],["t.bool","false"],["t.f32s","[1.5, -2, 1e+10]"]],"n_tensors":4,"n_params":1408,)"
        R"("tensor_bytes":1984,"bpw":11.2727,"types":[["f16",1,320],["f32",2,64],["q8_0",1,1024]],)"
        R"("tensors":[["token_embd.weight","f16","32x10"],["blk.0.attn_norm.weight","f32","32"],)"
        R"(["blk.0.attn_q.weight","q8_0","32x32"],["output_norm.weight","f32","32"]]})";
    EXPECT_EQ(report, expected);

    // the report the command line prints has no tensors member
    TempDir dir;
    GgufFile f;
    gguf_set_val_str(*f, "general.architecture", "llama");
    f.tensor("a", GGML_TYPE_F32, {4});
    const std::string path = f.write(dir, "plain.gguf");
    // One file is read both ways, so the detailed flag is the only thing that can make the
    // difference.
    const json plain = json::parse(cuvara::inspect_gguf(path, false));
    EXPECT_FALSE(plain.contains("tensors"));
    EXPECT_TRUE(json::parse(cuvara::inspect_gguf(path, true)).contains("tensors"));
}

// Each case fills a file, then checks one member. Plain members are compared as written text,
// because the exact escaping and number format matter; the kv: form compares one decoded entry.
TEST(Inspect, MembersOfEdgeCaseFiles) {
    struct Case {
        std::string what;
        std::function<void(GgufFile &)> fill;
        std::string member;    // a report member, or "kv:" and a key
        std::string expected;  // the member's JSON text
    };
    const std::string s600(600, 'r');
    // The 100 trailing y characters lie past the 600-byte limit and must be replaced by three
    // dots.
    const std::string s700 = std::string(600, 'x') + std::string(100, 'y');
    // 599 ASCII bytes, then two-byte characters: byte 600 is the middle of one, so the cut backs up to 599
    std::string accents = std::string(599, 'a');
    // Adds 100 bytes, so the text is 699 bytes long and has to be cut.
    for (int i = 0; i < 50; ++i) accents += "\xc3\xa9";
    auto strs = [](gguf_context * g, const char * key, int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back(std::string(1, char('a' + i)));
        std::vector<const char *> p;
        // Pointers are taken only after v is complete: growing the vector moves the strings, and
        // short strings usually keep their text inside the object, so earlier pointers would
        // dangle.
        for (auto & s : v) p.push_back(s.c_str());
        gguf_set_arr_str(g, key, p.data(), p.size());
    };
    const std::vector<Case> cases = {
        {"no architecture", [](GgufFile & f) { gguf_set_val_u32(*f, "llama.block_count", 3); }, "arch", R"("unknown")"},
        {"no architecture: per-architecture keys are empty", [](GgufFile & f) { gguf_set_val_u32(*f, "llama.block_count", 3); },
         "n_layer", R"("")"},
        {"no architecture: keys looked up under unknown", [](GgufFile & f) { gguf_set_val_u32(*f, "unknown.block_count", 7); },
         "n_layer", R"("7")"},
        {"an architecture that is a number", [](GgufFile & f) {
             // The number is rendered as the text 7, which then serves as prefix for the lookup of
             // 7.context_length.
             gguf_set_val_u32(*f, "general.architecture", 7);
             gguf_set_val_u32(*f, "7.context_length", 99);
         }, "n_ctx_train", R"("99")"},
        {"missing keys are empty strings", [](GgufFile & f) { gguf_set_val_str(*f, "general.architecture", "qwen2"); },
         "size_label", R"("")"},
        {"template only", [](GgufFile & f) { gguf_set_val_str(*f, "tokenizer.chat_template", "x"); }, "kv", "[]"},
        {"template first", [](GgufFile & f) {
             // With the first key skipped, the next one must open the list without a leading
             // comma.
             gguf_set_val_str(*f, "tokenizer.chat_template", "x");
             gguf_set_val_str(*f, "general.name", "n");
         }, "kv", R"([["general.name","n"]])"},
        {"template flag", [](GgufFile & f) { gguf_set_val_str(*f, "tokenizer.chat_template", "x"); }, "has_template", "true"},
        {"no template", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "n"); }, "has_template", "false"},
        {"recipe of 600 bytes", [&](GgufFile & f) { gguf_set_val_str(*f, "cuvara.recipe", s600.c_str()); },
         "cuvara_recipe", "\"" + s600 + "\""},
        {"recipe of 700 bytes", [&](GgufFile & f) { gguf_set_val_str(*f, "cuvara.recipe", s700.c_str()); },
         "cuvara_recipe", "\"" + std::string(600, 'x') + "...\""},
        {"a long string is cut before a character, not inside it",
         [&](GgufFile & f) { gguf_set_val_str(*f, "cuvara.recipe", accents.c_str()); },
         "cuvara_recipe", "\"" + std::string(599, 'a') + "...\""},
        {"escapes", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "a\tb\"c\x01" "d\\e\nf\rg\x1f\x7f\xc3\xa9"); },
         "name", "\"a\\tb\\\"c\\u0001d\\\\e\\nf\\rg\\u001f\x7f\xc3\xa9\""},
        // bytes that are not UTF-8: each ill-formed piece becomes one U+FFFD, well-formed characters stay
        {"a stray byte", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "a\xff" "b"); },
         "name", "\"a\xef\xbf\xbd" "b\""},
        {"a character cut short inside the text", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "a\xe2\x82" "b"); },
         "name", "\"a\xef\xbf\xbd" "b\""},
        {"a character cut short at the end", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "a\xf0\x9f\x8d"); },
         "name", "\"a\xef\xbf\xbd\""},
        {"an overlong slash", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "\xc0\xaf"); },
         "name", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"a surrogate", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "\xed\xa0\x80"); },
         "name", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"above U+10FFFF", [](GgufFile & f) { gguf_set_val_str(*f, "general.name", "\xf4\x90\x80\x80"); },
         "name", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"well-formed characters of every length", [](GgufFile & f) {
             // Characters of 2, 3 and 4 bytes, then U+FFFD itself, which is well formed as input
             // and passes unchanged.
             gguf_set_val_str(*f, "general.name", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8d\xb7\xef\xbf\xbd");
         }, "name", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8d\xb7\xef\xbf\xbd\""},
        {"keys and array strings too", [](GgufFile & f) {
             // 0x80 is a continuation byte with nothing before it and 0xfe never occurs in UTF-8,
             // so each becomes one U+FFFD.
             const char * v[] = {"\x80"};
             gguf_set_arr_str(*f, "k\xfe", v, 1);
         }, "kv", "[[\"k\xef\xbf\xbd\",\"[\xef\xbf\xbd]\"]]"},
        {"escaped keys", [](GgufFile & f) { gguf_set_val_bool(*f, "k\"\x02", true); }, "kv", R"([["k\"\u0002","true"]])"},
        {"5 strings", [&](GgufFile & f) { strs(*f, "s", 5); }, "kv:s", "[a, b, c, d, e]"},
        {"8 strings", [&](GgufFile & f) { strs(*f, "s", 8); }, "kv:s", "[a, b, c, d, e, f, g, h]"},
        {"9 strings", [&](GgufFile & f) { strs(*f, "s", 9); }, "kv:s", "[str x 9]"},
        {"empty string array", [&](GgufFile & f) { strs(*f, "s", 0); }, "kv:s", "[]"},
        {"3 int16", [](GgufFile & f) {
             // int16 elements are shown as question marks, one for each, so the length can still
             // be read off.
             const int16_t v[] = {1, -2, 3};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_INT16, v, 3);
         }, "kv:a", "[?, ?, ?]"},
        {"17 float32", [](GgufFile & f) {
             // One element over the 16 that are listed singly, so only type and count are shown;
             // strings switch earlier, at 9.
             std::vector<float> v(17, 0.5f);
             gguf_set_arr_data(*f, "a", GGUF_TYPE_FLOAT32, v.data(), v.size());
         }, "kv:a", "[f32 x 17]"},
        {"16 float32", [](GgufFile & f) {
             std::vector<float> v(16, 0.25f);
             gguf_set_arr_data(*f, "a", GGUF_TYPE_FLOAT32, v.data(), v.size());
         }, "kv:a", "[0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25]"},
        {"uint8 as numbers", [](GgufFile & f) {
             // 65 would come out as the letter A if the byte were printed as a character.
             const uint8_t v[] = {65, 255, 0};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_UINT8, v, 3);
         }, "kv:a", "[65, 255, 0]"},
        {"int8 as numbers", [](GgufFile & f) {
             const int8_t v[] = {-128, 66};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_INT8, v, 2);
         }, "kv:a", "[-128, 66]"},
        {"uint32 and int32", [](GgufFile & f) {
             // Above the int32 maximum of 2147483647; read as signed it would show as -294967296.
             const uint32_t u[] = {4000000000u};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_UINT32, u, 1);
         }, "kv:a", "[4000000000]"},
        {"int32", [](GgufFile & f) {
             const int32_t v[] = {-7, 8};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_INT32, v, 2);
         }, "kv:a", "[-7, 8]"},
        {"bools", [](GgufFile & f) {
             // GGUF stores a bool as one byte, so int8 values serve as the array's data.
             const int8_t v[] = {1, 0};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_BOOL, v, 2);
         }, "kv:a", "[true, false]"},
        {"uint64, int64 and float64 elements", [](GgufFile & f) {
             // Two keys in one case, so the comma between entries is checked as well.
             const uint64_t v[] = {1, 2};
             gguf_set_arr_data(*f, "a", GGUF_TYPE_UINT64, v, 2);
             const double d[] = {1.0};
             gguf_set_arr_data(*f, "b", GGUF_TYPE_FLOAT64, d, 1);
         }, "kv", R"([["a","[?, ?]"],["b","[?]"]])"},
        {"empty int32 array", [](GgufFile & f) { gguf_set_arr_data(*f, "a", GGUF_TYPE_INT32, nullptr, 0); },
         "kv:a", "[]"},
        {"17 uint8", [](GgufFile & f) {
             std::vector<uint8_t> v(17, 1);
             gguf_set_arr_data(*f, "a", GGUF_TYPE_UINT8, v.data(), v.size());
         }, "kv:a", "[u8 x 17]"},
        {"float scalars in general notation", [](GgufFile & f) { gguf_set_val_f32(*f, "a", 1e10f); }, "kv:a", "1e+10"},
        {"float64 with six digits", [](GgufFile & f) { gguf_set_val_f64(*f, "a", 3.14159265358979); }, "kv:a", "3.14159"},
        {"long strings in kv are cut too", [&](GgufFile & f) { gguf_set_val_str(*f, "a", s700.c_str()); },
         "kv:a", std::string(600, 'x') + "..."},
        {"no tensors: n_params", [](GgufFile & f) { gguf_set_val_str(*f, "a", "b"); }, "n_params", "0"},
        {"no tensors: bytes", [](GgufFile & f) { gguf_set_val_str(*f, "a", "b"); }, "tensor_bytes", "0"},
        {"no tensors: bpw", [](GgufFile & f) { gguf_set_val_str(*f, "a", "b"); }, "bpw", "0"},
        {"no tensors: types", [](GgufFile & f) { gguf_set_val_str(*f, "a", "b"); }, "types", "[]"},
        {"types in byte order of the name", [](GgufFile & f) {
             // The two f32 tensors share one row: count 2 and 3 * 2 + 5 = 11 elements. The K types
             // need rows of whole 256-value blocks, hence the extents.
             f.tensor("a", GGML_TYPE_Q4_K, {256});
             f.tensor("b", GGML_TYPE_F32, {3, 2});
             f.tensor("c", GGML_TYPE_BF16, {8});
             f.tensor("d", GGML_TYPE_Q6_K, {256, 2});
             f.tensor("e", GGML_TYPE_F32, {5});
         }, "types", R"([["bf16",1,8],["f32",2,11],["q4_K",1,256],["q6_K",1,512]])"},
        {"bpw of f32", [](GgufFile & f) { f.tensor("a", GGML_TYPE_F32, {64, 3}); }, "bpw", "32"},
        {"bpw of q4_K", [](GgufFile & f) { f.tensor("a", GGML_TYPE_Q4_K, {256, 4}); }, "bpw", "4.5"},
        {"dims stop at the first 1", [](GgufFile & f) { f.tensor("a", GGML_TYPE_F32, {4096, 1, 8, 1}); },
         "tensors", R"([["a","f32","4096"]])"},
        {"dims of four", [](GgufFile & f) {
             f.tensor("a", GGML_TYPE_F32, {5, 3, 2, 7});
             // The 1 in third place ends the list, so the 7 after it is not shown: 5x3. The tab in
             // the name must appear escaped.
             f.tensor("b\t", GGML_TYPE_F32, {5, 3, 1, 7});
         }, "tensors", R"([["a","f32","5x3x2x7"],["b\t","f32","5x3"]])"},
        {"zero-sized tensor", [](GgufFile & f) { f.tensor("a", GGML_TYPE_F32, {0, 3}); }, "bpw", "0"},
    };
    for (const Case & c : cases) {
        const std::string report = report_of(c.fill, true);
        json j;
        // j is declared outside the macro, as a variable made inside ASSERT_NO_THROW would be gone
        // after it.
        ASSERT_NO_THROW(j = json::parse(report)) << c.what << ": " << report;
        EXPECT_EQ(j.at("ok"), true) << c.what;
        if (c.member.rfind("kv:", 0) == 0) {
            EXPECT_EQ(kv_value(j, c.member.substr(3)), c.expected) << c.what;
        } else {
            // compare the member's text as written, not its parsed value
            const std::string needle = "\"" + c.member + "\":" + c.expected;
            EXPECT_NE(report.find(needle), std::string::npos) << c.what << "\n  wanted " << needle << "\n  in " << report;
        }
    }
}

TEST(Inspect, DetailedReportListsAtMost4000Tensors) {
    const std::string report = report_of([](GgufFile & f) {
        // One element per tensor makes n_params equal the tensor count, and one tensor over the
        // limit shows that the totals cover tensors the list leaves out.
        for (int i = 0; i < 4001; ++i) f.tensor("t" + std::to_string(i), GGML_TYPE_F32, {1});
    }, true);
    const json j = json::parse(report);
    EXPECT_EQ(j.at("n_tensors"), 4001);
    EXPECT_EQ(j.at("n_params"), 4001);
    ASSERT_EQ(j.at("tensors").size(), 4000u);
    // The list keeps the first 4000 in file order, t0 to t3999.
    EXPECT_EQ(j.at("tensors").back().at(0), "t3999");
}

// ---- the fixture model through the real tool ----

std::string fixture_model(const TempDir & dir) {
    tiny::ModelSpec spec;
    // Four heads over 32 values leave 8 each. The width equals one Q8_0 block of 32, which the
    // damage list relies on when it sets the extent to 33.
    spec.n_embd = 32;
    spec.n_ff = 64;
    spec.n_head = 4;
    spec.n_head_kv = 2;
    spec.type = GGML_TYPE_Q8_0;
    // The newlines in this value have to come out escaped, or the one-line check on the tool's
    // output would fail.
    spec.meta.push_back({"cuvara.recipe", std::string("name Fixture\ndefault linear\n")});
    return make_model(dir.path(), "fixture.gguf", spec);
}

std::string tool() { return engine_dir() + "/cuvara-fuse"; }

TEST(Inspect, FixtureModelReportIsOneLineOfJson) {
    TempDir dir;
    const std::string model = fixture_model(dir);
    const RunResult r = run({tool(), "--inspect", model}, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line ending in a newline";

#ifndef _WIN32  // a second, independent JSON reader where there is one
    write_file(dir / "report.json", r.out);
    // json.tool exits with a non-zero status for text it cannot parse.
    const RunResult py = run({"/usr/bin/env", "python3", "-m", "json.tool", dir / "report.json"}, std::chrono::seconds(60));
    EXPECT_EQ(py.status, 0) << py.err;
#endif

    // ordered_json keeps members in the order of the text; plain json sorts them by key and would
    // hide a changed order.
    const ordered_json j = ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "alignment", "arch", "name", "n_layer", "n_ctx_train",
                                              "n_embd", "n_head", "n_head_kv", "size_label", "tokenizer",
                                              "has_template", "cuvara_recipe", "kv", "n_tensors", "n_params",
                                              "tensor_bytes", "bpw", "types"}));
    EXPECT_EQ(j.at("arch"), "llama");
    // Values looked up in the metadata are JSON strings, while totals such as n_tensors are
    // numbers.
    EXPECT_EQ(j.at("n_layer"), "2");
    EXPECT_EQ(j.at("n_embd"), "32");
    EXPECT_EQ(j.at("n_head_kv"), "2");
    EXPECT_EQ(j.at("tokenizer"), "llama");
    EXPECT_EQ(j.at("has_template"), true);
    EXPECT_EQ(j.at("cuvara_recipe"), "name Fixture\ndefault linear\n");
    EXPECT_EQ(j.at("n_tensors"), 1 + 2 * 9 + 2);  // embeddings, two blocks of nine, norm and head
    EXPECT_NE(r.out.find(R"(["tokenizer.ggml.tokens","[str x 32000]"])"), std::string::npos);
    // The key itself is absent from the text, not only its value.
    EXPECT_EQ(r.out.find("tokenizer.chat_template"), std::string::npos);
    EXPECT_NE(r.out.find(R"(["f32",)"), std::string::npos);
    EXPECT_NE(r.out.find(R"(["q8_0",)"), std::string::npos);
    // The tool adds nothing to the library's text but the newline.
    EXPECT_EQ(r.out, cuvara::inspect_gguf(model, false) + "\n");
}

// ---- damaged files ----

void put_u32(std::string & b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
// memcpy because GGUF fields are packed without alignment. Bytes go in host order, which fits the
// little-endian file on a little-endian machine. at + 8 must lie within b.
void put_u64(std::string & b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
uint64_t get_u64(const std::string & b, size_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}
uint32_t get_u32(const std::string & b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// Where things are in a valid GGUF file: enough of a reader to aim corruptions.
struct Layout {
    // key is the offset of the 8-byte key length, with the text 8 bytes further on; type and value
    // are the offsets of the fields themselves. For an array, value points at the element type and
    // value + 4 at the count.
    struct Kv { size_t key, type, value; std::string name; };
    // Offsets into the file as well: name is where the length of the name lies, ne the first
    // extent.
    struct Tensor { size_t name, n_dims, ne, type, offset; };
    std::vector<Kv> kvs;
    std::vector<Tensor> tensors;
    size_t info_end = 0;  // first byte after the tensor table
};

// Size in bytes of the value at offset at, without its type field. It checks no bounds, so b must
// be a valid file.
size_t value_size(const std::string & b, size_t at, uint32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        // An 8-byte length and then the text: llama takes 13 bytes.
        case GGUF_TYPE_STRING: return 8 + get_u64(b, at);
        case GGUF_TYPE_ARRAY: {
            const uint32_t et = get_u32(b, at);
            const uint64_t n = get_u64(b, at + 4);
            // Starts after 4 bytes of element type and 8 of count. An array of three uint32 values
            // is 12 + 3 * 4 = 24 bytes.
            size_t size = 12;
            for (uint64_t i = 0; i < n; ++i) size += value_size(b, at + size, et);
            return size;
        }
        default: return 0;
    }
}

// Walks the file once in its own order, since the place of each record is known only when the one
// before it has been measured.
Layout layout_of(const std::string & b) {
    Layout l;
    const uint64_t n_tensors = get_u64(b, 8), n_kv = get_u64(b, 16);
    // The header takes 24 bytes: magic, version from offset 4, tensor count from 8, key count from
    // 16.
    size_t at = 24;
    for (uint64_t i = 0; i < n_kv; ++i) {
        Layout::Kv kv;
        kv.key = at;
        kv.name = b.substr(at + 8, get_u64(b, at));
        at += 8 + kv.name.size();
        kv.type = at;
        kv.value = at + 4;
        // The type must be read before the value can be measured; at then stands on the next key's
        // length.
        at = kv.value + value_size(b, kv.value, get_u32(b, kv.type));
        l.kvs.push_back(kv);
    }
    for (uint64_t i = 0; i < n_tensors; ++i) {
        Layout::Tensor t;
        t.name = at;
        at += 8 + get_u64(b, at);
        t.n_dims = at;
        t.ne = at + 4;
        at = t.ne + 8 * get_u32(b, t.n_dims);
        t.type = at;
        t.offset = at + 4;
        // 4 bytes of type and 8 of data offset. A two-dimensional tensor with a 17-byte name takes
        // 8 + 17 + 4 + 16 + 12 = 57 bytes in all.
        at += 12;
        l.tensors.push_back(t);
    }
    // The table ends here; the tensor data may start later, after padding to the alignment.
    l.info_end = at;
    return l;
}

struct Damage {
    std::string name;
    std::function<void(std::string &, const Layout &)> apply;  // edits a copy of the fixture's bytes
};

// Edits aimed at a field overwrite it with the same number of bytes, so offsets taken from the
// undamaged file stay right through an edit of several steps.
std::vector<Damage> damages() {
    auto kv_named = [](const Layout & l, const std::string & key) {
        for (const auto & kv : l.kvs)
            if (kv.name == key) return kv;
        // A key gone from the fixture stops the test here instead of sending an edit to a wrong
        // place.
        throw std::runtime_error("fixture lacks " + key);
    };
    return {
        {"empty file", [](std::string & b, const Layout &) { b.clear(); }},
        {"magic only", [](std::string & b, const Layout &) { b.resize(4); }},
        {"cut in the version", [](std::string & b, const Layout &) { b.resize(6); }},
        {"cut in the tensor count", [](std::string & b, const Layout &) { b.resize(13); }},
        {"header only", [](std::string & b, const Layout &) { b.resize(24); }},
        {"wrong magic", [](std::string & b, const Layout &) { b[3] = 'X'; }},
        {"lower-case magic", [](std::string & b, const Layout &) { b.replace(0, 4, "gguf"); }},
        {"version 0", [](std::string & b, const Layout &) { put_u32(b, 4, 0); }},
        {"version 1", [](std::string & b, const Layout &) { put_u32(b, 4, 1); }},
        {"version from the future", [](std::string & b, const Layout &) { put_u32(b, 4, 99); }},
        {"byte-swapped version", [](std::string & b, const Layout &) { put_u32(b, 4, 0x03000000u); }},
        {"tensor count 2^63-1", [](std::string & b, const Layout &) { put_u64(b, 8, 0x7fffffffffffffffull); }},
        {"tensor count -1", [](std::string & b, const Layout &) { put_u64(b, 8, ~0ull); }},
        {"tensor count one too many", [](std::string & b, const Layout &) { put_u64(b, 8, get_u64(b, 8) + 1); }},
        {"tensor count 2^40", [](std::string & b, const Layout &) { put_u64(b, 8, 1ull << 40); }},
        {"key count 2^40", [](std::string & b, const Layout &) { put_u64(b, 16, 1ull << 40); }},
        {"key count -1", [](std::string & b, const Layout &) { put_u64(b, 16, ~0ull); }},
        {"key count one too many", [](std::string & b, const Layout &) { put_u64(b, 16, get_u64(b, 16) + 1); }},
        {"key count 60000", [](std::string & b, const Layout &) { put_u64(b, 16, 60000); }},
        {"key length 2^63", [](std::string & b, const Layout & l) { put_u64(b, l.kvs[0].key, 1ull << 63); }},
        {"key length past the end", [](std::string & b, const Layout & l) { put_u64(b, l.kvs[0].key, b.size()); }},
        {"empty key", [](std::string & b, const Layout & l) { put_u64(b, l.kvs[0].key, 0); }},
        {"duplicate key", [&](std::string & b, const Layout & l) {
             const auto kv = kv_named(l, "general.file_type");
             b.replace(kv.key + 8, kv.name.size(), "llama.block_count");  // both 17 bytes
         }},
        {"value type 13", [](std::string & b, const Layout & l) { put_u32(b, l.kvs[0].type, 13); }},
        {"value type -1", [](std::string & b, const Layout & l) { put_u32(b, l.kvs[0].type, 0xffffffffu); }},
        {"string length 2^62", [&](std::string & b, const Layout & l) {
             put_u64(b, kv_named(l, "general.name").value, 1ull << 62);
         }},
        {"array of arrays", [&](std::string & b, const Layout & l) {
             // value is the element type here, so the array now claims to hold arrays.
             put_u32(b, kv_named(l, "tokenizer.ggml.tokens").value, GGUF_TYPE_ARRAY);
         }},
        {"array count 2^62", [&](std::string & b, const Layout & l) {
             put_u64(b, kv_named(l, "tokenizer.ggml.tokens").value + 4, 1ull << 62);
         }},
        {"array count 2^30 of floats", [&](std::string & b, const Layout & l) {
             // 2^30 floats would take 4 GiB, far beyond the file's size.
             put_u64(b, kv_named(l, "tokenizer.ggml.scores").value + 4, 1ull << 30);
         }},
        {"array element type 99", [&](std::string & b, const Layout & l) {
             put_u32(b, kv_named(l, "tokenizer.ggml.scores").value, 99);
         }},
        {"alignment of the wrong type", [&](std::string & b, const Layout & l) {
             const auto kv = kv_named(l, "general.file_type");
             b.replace(kv.key + 8, kv.name.size(), "general.alignment");  // both 17 bytes
             // Both types take four bytes, so the keys after this one still parse and the wrong
             // type is the only damage.
             put_u32(b, kv.type, GGUF_TYPE_INT32);
         }},
        {"alignment not a power of two", [&](std::string & b, const Layout & l) {
             const auto kv = kv_named(l, "general.file_type");
             b.replace(kv.key + 8, kv.name.size(), "general.alignment");
             // 48 has two bits set: 48 & 47 is 32, not 0.
             put_u32(b, kv.value, 48);
         }},
        {"alignment 0", [&](std::string & b, const Layout & l) {
             const auto kv = kv_named(l, "general.file_type");
             b.replace(kv.key + 8, kv.name.size(), "general.alignment");
             // Zero needs its own case: the usual test x & (x - 1) gives 0 for it, as for a power
             // of two.
             put_u32(b, kv.value, 0);
         }},
        {"cut in the metadata", [&](std::string & b, const Layout & l) {
             // The 32000 tokens take at least 8 bytes each, so 1000 bytes in is still inside the
             // array.
             b.resize(kv_named(l, "tokenizer.ggml.tokens").value + 1000);
         }},
        {"cut in the tensor table", [](std::string & b, const Layout & l) { b.resize(l.tensors[3].ne + 3); }},
        {"cut just before the tensor table ends", [](std::string & b, const Layout & l) { b.resize(l.info_end - 1); }},
        {"tensor name length 2^63", [](std::string & b, const Layout & l) { put_u64(b, l.tensors[0].name, 1ull << 63); }},
        {"tensor name of 100 bytes", [](std::string & b, const Layout & l) { put_u64(b, l.tensors[0].name, 100); }},
        {"duplicate tensor name", [](std::string & b, const Layout & l) {
             // blk.0.attn_q.weight and blk.0.attn_k.weight differ in one byte
             b[l.tensors[3].name + 8 + std::strlen("blk.0.attn_")] = 'q';
         }},
        {"five dimensions", [](std::string & b, const Layout & l) { put_u32(b, l.tensors[1].n_dims, 5); }},
        {"2^32-1 dimensions", [](std::string & b, const Layout & l) { put_u32(b, l.tensors[1].n_dims, 0xffffffffu); }},
        {"negative extent", [](std::string & b, const Layout & l) { put_u64(b, l.tensors[0].ne + 8, ~0ull); }},
        {"element count overflows", [](std::string & b, const Layout & l) {
             // Each extent alone fits in 64 bits, but their product is 2^80.
             put_u64(b, l.tensors[0].ne, 1ull << 40);
             put_u64(b, l.tensors[0].ne + 8, 1ull << 40);
         }},
        {"tensor type 9999", [](std::string & b, const Layout & l) { put_u32(b, l.tensors[2].type, 9999); }},
        {"tensor type -1", [](std::string & b, const Layout & l) { put_u32(b, l.tensors[2].type, 0xffffffffu); }},
        {"retired tensor type 4", [](std::string & b, const Layout & l) { put_u32(b, l.tensors[2].type, 4); }},
        {"row not a whole number of blocks", [](std::string & b, const Layout & l) {
             put_u64(b, l.tensors[0].ne, 33);  // the fixture's q8_0 rows hold 32 values
         }},
        {"tensor offset misplaced", [](std::string & b, const Layout & l) { put_u64(b, l.tensors[2].offset, 7); }},
        {"tensor offset 2^63", [](std::string & b, const Layout & l) { put_u64(b, l.tensors[1].offset, 1ull << 63); }},
        {"all zero bytes", [](std::string & b, const Layout &) { b.assign(b.size(), '\0'); }},
        {"noise after the header", [](std::string & b, const Layout &) {
             // A fixed start value makes the noise the same on each run; the 24 header bytes are
             // left whole, so the counts are still the true ones.
             uint64_t x = 88172645463325252ull;
             for (size_t i = 24; i < b.size(); ++i) {
                 x ^= x << 13; x ^= x >> 7; x ^= x << 17;
                 b[i] = char(x);
             }
         }},
        {"text file", [](std::string & b, const Layout &) { b = "name Not a model\ndefault linear\n"; }},
    };
}

// Path given by the build through a macro, or empty without one; callers test for empty before
// they run it.
std::string asan_tool() {
#ifdef CUVARA_FUSE_ASAN
    return CUVARA_FUSE_ASAN;
#else
    return "";
#endif
}

// Every damaged variant, plus paths that are no file at all, gives the invalid-file report with exit code 0,
// from the library, the tool, and the tool built with the sanitizers.
TEST(Inspect, DamagedFilesGiveTheInvalidReport) {
    TempDir dir;
    const std::string good = read_file(fixture_model(dir));
    const Layout layout = layout_of(good);
    // The damage list indexes tensors up to 3, so this must hold before any edit runs.
    ASSERT_GT(layout.tensors.size(), 4u);
    ASSERT_LT(layout.info_end, good.size());

    std::vector<std::pair<std::string, std::string>> paths;  // what, path
    for (const Damage & d : damages()) {
        // A fresh copy each time, so damages do not add up.
        std::string bytes = good;
        d.apply(bytes, layout);
        // An edit that left the bytes as they were would test the valid file by accident.
        ASSERT_NE(bytes, good) << d.name;
        const std::string path = dir / ("damaged-" + std::to_string(paths.size()) + ".gguf");
        write_file(path, bytes);
        paths.push_back({d.name, path});
    }
    ASSERT_GE(paths.size(), 20u);
    std::filesystem::create_directory(dir / "folder.gguf");
    paths.push_back({"a directory", dir / "folder.gguf"});
    paths.push_back({"a missing file", dir / "missing.gguf"});
#ifdef _WIN32
    paths.push_back({"a device", "NUL"});
#else
    // Opening a pipe for reading normally blocks until a writer opens it, so the report has to
    // come without such a wait.
    ASSERT_EQ(mkfifo((dir / "pipe.gguf").c_str(), 0644), 0);
    paths.push_back({"a pipe nobody writes to", dir / "pipe.gguf"});
    paths.push_back({"a character device", "/dev/zero"});
#endif
    paths.push_back({"an empty path", ""});

    std::vector<std::string> tools = {tool()};
    if (!asan_tool().empty()) tools.push_back(asan_tool());
    // Sanitizer findings end the tool with exit code 99 or 98, so they cannot pass for the 0 that
    // an invalid file gives. halt_on_error turns the first undefined behaviour into such an exit.
    const std::map<std::string, std::string> env = {
        {"ASAN_OPTIONS", "abort_on_error=0:exitcode=99"},
        {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=98"},
    };
    for (const auto & [what, path] : paths) {
        // The library is called in this process first, in detailed mode; the tool runs below use
        // the plain report, which is the same text for an invalid file.
        EXPECT_EQ(cuvara::inspect_gguf(path, true), kInvalid) << what;
        for (const std::string & t : tools) {
            const RunResult r = run({t, "--inspect", path}, std::chrono::seconds(30), env);
            EXPECT_EQ(r.status, 0) << what << " with " << t << "\n" << r.err;
            EXPECT_EQ(r.out, kInvalid + "\n") << what << " with " << t;
            // stderr is searched too, so a message counts even if the exit code is 0.
            EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
        }
    }

    // the undamaged fixture passes through the same tools
    for (const std::string & t : tools) {
        // Control run: a tool that answered invalid for everything would pass the loop above but
        // not this.
        const RunResult r = run({t, "--inspect", dir / "fixture.gguf"}, std::chrono::seconds(60), env);
        EXPECT_EQ(r.status, 0) << t << "\n" << r.err;
        EXPECT_EQ(r.out.rfind("{\"ok\":true,", 0), 0u) << t;
    }
}

// Files that are odd but still GGUF: values of unexpected types, control bytes in names. They give a valid
// report (parsable JSON), also from the sanitized tool.
TEST(Inspect, OddButReadableFilesGiveValidJson) {
    TempDir dir;
    const std::string good = read_file(fixture_model(dir));
    const Layout layout = layout_of(good);
    auto kv_named = [&](const std::string & key) {
        for (const auto & kv : layout.kvs)
            if (kv.name == key) return kv;
        throw std::runtime_error("fixture lacks " + key);
    };
    struct Odd { std::string name; std::function<void(std::string &)> apply; std::string member, expected; };
    // The uint32 2 read as float bits is 2 * 2^-149, about 2.8026e-45. Each edit keeps the length
    // of what it replaces, so the rest of the file still parses.
    const std::vector<Odd> odds = {
        {"block count as a float", [&](std::string & b) { put_u32(b, kv_named("llama.block_count").type, GGUF_TYPE_FLOAT32); },
         "n_layer", R"("2.8026e-45")"},
        {"block count as int32", [&](std::string & b) { put_u32(b, kv_named("llama.block_count").type, GGUF_TYPE_INT32); },
         "n_layer", R"("2")"},
        {"architecture with control bytes", [&](std::string & b) {
             b.replace(kv_named("general.architecture").value + 8, 5, "\"\x01\x1b\xc3\xa9");
         }, "arch", "\"\\\"\\u0001\\u001b\xc3\xa9\""},
        {"architecture with bytes that are not UTF-8", [&](std::string & b) {
             // 0xff can start no character and 0xc3 needs a continuation byte but meets a bracket;
             // each gives one U+FFFD, and the bracket stays.
             b.replace(kv_named("general.architecture").value + 8, 5, "l\xff\xc3(a");
         }, "arch", "\"l\xef\xbf\xbd\xef\xbf\xbd(a\""},
        {"token types as floats", [&](std::string & b) {
             put_u32(b, kv_named("tokenizer.ggml.token_type").value, GGUF_TYPE_FLOAT32);
         }, "tokenizer", R"("llama")"},
        {"scores as bools", [&](std::string & b) {
             // 32000 four-byte scores read as 128000 one-byte bools
             const auto kv = kv_named("tokenizer.ggml.scores");
             put_u32(b, kv.value, GGUF_TYPE_BOOL);
             // The count grows fourfold as the element size shrinks to a quarter; with the old
             // count the next key would be read from inside the scores.
             put_u64(b, kv.value + 4, get_u64(b, kv.value + 4) * 4);
         }, "n_layer", R"("2")"},
        {"tensor name with a quote and a newline", [&](std::string & b) {
             b.replace(layout.tensors[1].name + 8, 2, "\"\n");
         }, "n_tensors", "21"},
    };
    std::vector<std::string> tools = {tool()};
    if (!asan_tool().empty()) tools.push_back(asan_tool());
    for (const Odd & o : odds) {
        std::string bytes = good;
        o.apply(bytes);
        const std::string path = dir / "odd.gguf";
        write_file(path, bytes);
        const std::string report = cuvara::inspect_gguf(path, true);
        ASSERT_NO_THROW(json::parse(report)) << o.name << ": " << report;
        const std::string needle = "\"" + o.member + "\":" + o.expected;
        EXPECT_NE(report.find(needle), std::string::npos) << o.name << "\n  wanted " << needle << "\n  in " << report.substr(0, 600);
        for (const std::string & t : tools) {
            const RunResult r = run({t, "--inspect", path}, std::chrono::seconds(60));
            EXPECT_EQ(r.status, 0) << o.name << " with " << t << "\n" << r.err;
            // The tool prints the plain report, so it is compared with a second, non-detailed
            // call.
            EXPECT_EQ(r.out, cuvara::inspect_gguf(path, false) + "\n") << o.name << " with " << t;
        }
    }
}

// A header may describe tensors far larger than the file (their data is never read). Element counts that
// together pass the signed 64-bit range stop at its top.
TEST(Inspect, HugeTensorsDoNotOverflowTheCounts) {
    TempDir dir;
    gguf_context * g = gguf_init_empty();
    // no_alloc is true: the arena needs room for tensor headers only, and no memory is asked for
    // the data.
    ggml_init_params p = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context * c = ggml_init(p);
    for (const char * name : {"a", "b"}) {
        // Two tensors of 2^62 elements add up to 2^63, one more than int64_t can hold.
        ggml_tensor * t = ggml_new_tensor_1d(c, GGML_TYPE_Q4_0, int64_t(1) << 62);
        ggml_set_name(t, name);
        gguf_add_tensor(g, t);
    }
    const std::string path = dir / "huge.gguf";
    // Only the metadata is written, as there is no data behind these tensors.
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), /*only_meta=*/true));
    gguf_free(g);
    ggml_free(c);

    const std::string report = cuvara::inspect_gguf(path, true);
    const json j = json::parse(report);
    EXPECT_EQ(j.at("n_params").get<int64_t>(), std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(j.at("tensor_bytes").is_number_unsigned());  // ggml's own byte size wraps for such shapes
    // Both tensors are q4_0 and share the one types row, so its element count must stop at the top
    // as well.
    EXPECT_EQ(j.at("types").at(0).at(2).get<int64_t>(), std::numeric_limits<int64_t>::max());
    if (!asan_tool().empty()) {
        const RunResult r = run({asan_tool(), "--inspect", path}, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, cuvara::inspect_gguf(path, false) + "\n");
    }
}

#ifndef _WIN32  // the sanitizers are built for Linux only
// The other tests skip the sanitized tool without a word when its path is empty; this one makes
// that a failure.
TEST(Inspect, SanitizedToolIsBuilt) {
    ASSERT_FALSE(asan_tool().empty());
    struct stat st;
    EXPECT_EQ(stat(asan_tool().c_str(), &st), 0) << asan_tool();
    EXPECT_EQ(asan_tool().find("/engine/"), std::string::npos) << "the sanitized tool stays out of build/engine";
}
#endif

}  // namespace

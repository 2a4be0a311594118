// The cellar through HTTP against the real host and the real fuse tool: listing order and duplicates,
// bottle records, failed inspections and the inspection cache, rename, delete, reveal and pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "cellar_support.h"

using namespace cellartest;
using testkit::read_file;
using testkit::write_file;

namespace {

std::vector<std::string> listedPaths(const json & listing) {
    std::vector<std::string> paths;
    for (const json & b : listing["bottles"]) paths.push_back(localPath(b["path"]));
    return paths;
}

// A folder of executable stand-ins put first on the host's PATH or used as its engine folder.
std::string script(const std::string & dir, const std::string & name, const std::string & body) {
    std::string path = dir + "/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// A stand-in for a program the host runs: the script above, or for the Windows host a copy of the Windows
// stand-in under the program's name, doing `windowsSteps` (the steps of standin_tool.cpp) read beside it.
void standin(const std::string & dir, const std::string & name, const std::string & body,
             const std::string & windowsSteps) {
    if (!windowsHost()) {
        script(dir, name, body);
        return;
    }
    copyFile(windowsBin() + "/standin_tool.exe", dir + "/" + name + ".exe");
    write_file(dir + "/standin.txt", windowsSteps + "\n");
}

TEST(Listing, OrderDuplicatesAndWhatIsSkipped) {
    Host h;
    std::string home = h.home(), cel = cellar(h);
    mkdirs(cel + "/sub");
    mkdirs(home + "/Downloads/deeper");
    mkdirs(home + "/Documents");
    mkdirs(home + "/Models/m.gguf");  // a folder with the extension is not a bottle
    copyFile(smallModel(), cel + "/old.gguf");
    copyFile(smallModel(), cel + "/new.gguf");
    copyFile(smallModel(), cel + "/sub/inner.gguf");
    copyFile(smallModel(), home + "/Downloads/x.gguf");
    copyFile(smallModel(), home + "/Downloads/deeper/y.gguf");
    copyFile(smallModel(), home + "/Documents/Model.Q8_0.GGUF");
    copyFile(smallModel(), home + "/Documents/b.gguf");
    copyFile(smallModel(), home + "/Documents/a.gguf");
    write_file(home + "/Downloads/notes.txt", "not a model");
    // a link in Downloads to a cellar bottle, and a link to a folder
    ASSERT_EQ(symlink((cel + "/new.gguf").c_str(), (home + "/Downloads/link.gguf").c_str()), 0);
    ASSERT_EQ(symlink((home + "/Models").c_str(), (home + "/Downloads/dir.gguf").c_str()), 0);
    setMtime(cel + "/old.gguf", 1000000000);
    setMtime(cel + "/new.gguf", 1100000000);
    setMtime(home + "/Downloads/x.gguf", 1200000000);  // newest of all, still after the cellar
    setMtime(home + "/Documents/Model.Q8_0.GGUF", 1050000000);
    setMtime(home + "/Documents/a.gguf", 1010000000);  // equal times keep name order
    setMtime(home + "/Documents/b.gguf", 1010000000);

    json r = h.call("cuvara.cellar");
    ASSERT_EQ(r["ok"], true) << r;
    const json & v = r["value"];
    EXPECT_EQ(v["dir"], hostPath(cel));
    EXPECT_GT(v["disk_free"].get<long long>(), 0);
    std::vector<std::string> expect = {cel + "/new.gguf", cel + "/old.gguf", home + "/Downloads/x.gguf",
                                       home + "/Documents/Model.Q8_0.GGUF", home + "/Documents/a.gguf",
                                       home + "/Documents/b.gguf"};
    EXPECT_EQ(listedPaths(v), expect);

    const json & first = v["bottles"][0];
    struct stat st;
    ASSERT_EQ(stat(smallModel().c_str(), &st), 0);
    EXPECT_EQ(first["name"], "new");
    EXPECT_EQ(first["size"], st.st_size);
    EXPECT_EQ(first["mtime"], 1100000000);
    EXPECT_EQ(first["inCellar"], true);
    EXPECT_EQ(first["arch"], "llama");
    EXPECT_EQ(first["n_layer"], "2");
    EXPECT_EQ(first["n_embd"], "64");
    EXPECT_EQ(first["n_ctx_train"], "2048");
    EXPECT_EQ(first["size_label"], "");
    EXPECT_EQ(first["tokenizer"], "llama");
    EXPECT_EQ(first["has_template"], true);
    EXPECT_EQ(first["cuvara_recipe"], "");
    EXPECT_EQ(first["title"], "tiny");
    EXPECT_TRUE(first["params"].is_number_integer());
    EXPECT_GT(first["params"].get<long long>(), 0);
    json report = h.call("cuvara.inspect", {{"path", hostPath(cel + "/new.gguf")}})["value"];
    json fileType;
    for (const json & kv : report["kv"])
        if (kv[0] == "general.file_type") fileType = kv[1];
    ASSERT_TRUE(fileType.is_string()) << report;
    EXPECT_EQ(first["ftype"], fileType);
    EXPECT_FALSE(first.contains("kv"));
    EXPECT_EQ(v["bottles"][2]["inCellar"], false);
    EXPECT_EQ(v["bottles"][3]["name"], "Model.Q8_0");
}

TEST(Listing, CreatesTheCellarAndSkipsMissingFolders) {
    Host h;
    mkdirs(h.home() + "/Models");
    copyFile(smallModel(), h.home() + "/Models/only.gguf");
    ASSERT_FALSE(exists(cellar(h)));
    json r = h.call("cuvara.cellar");
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(exists(cellar(h)));
    EXPECT_EQ(listedPaths(r["value"]), std::vector<std::string>{h.home() + "/Models/only.gguf"});

    Host empty;
    json e = empty.call("cuvara.cellar");
    ASSERT_EQ(e["ok"], true) << e;
    EXPECT_TRUE(e["value"]["bottles"].is_array());
    EXPECT_TRUE(e["value"]["bottles"].empty());
}

TEST(Inspection, FailedInspectionsStillList) {
    Host h;
    mkdirs(cellar(h));
    write_file(cellar(h) + "/broken.gguf", "this is not a GGUF file");
    json r = h.call("cuvara.cellar");
    ASSERT_EQ(r["ok"], true) << r;
    ASSERT_EQ(r["value"]["bottles"].size(), 1u) << r;
    const json & b = r["value"]["bottles"][0];
    EXPECT_EQ(localPath(b["path"]), cellar(h) + "/broken.gguf");
    EXPECT_EQ(b["name"], "broken");
    EXPECT_EQ(b["size"], 23);
    EXPECT_EQ(b["inCellar"], true);
    EXPECT_TRUE(b["mtime"].is_number_integer());
    for (const char * k : {"arch", "n_layer", "n_embd", "n_ctx_train", "size_label", "tokenizer", "has_template",
                           "cuvara_recipe", "params", "title"})
        EXPECT_TRUE(b.contains(k) && b[k].is_null()) << k;
    EXPECT_FALSE(b.contains("ftype"));

    // the tool's own report for a file that is not GGUF comes back as it is
    json i = h.call("cuvara.inspect", {{"path", "~/Cuvara/Cellar/broken.gguf"}});
    ASSERT_EQ(i["ok"], true) << i;
    EXPECT_EQ(i["value"], (json{{"ok", false}, {"error", "not a valid GGUF file"}}));
}

// GGUF strings are bytes: one that is not UTF-8 reaches the report as it is and must not spoil it.
TEST(Inspection, MetadataThatIsNotUtf8) {
    Host h;
    mkdirs(cellar(h));
    tiny::ModelSpec spec = smallSpec();
    spec.meta.push_back({"general.description", std::string("caf\xC3\xA9 \xFF\xFE end")});
    testkit::make_model(cellar(h), "odd.gguf", spec);
    json i = h.call("cuvara.inspect", {{"path", hostPath(cellar(h) + "/odd.gguf")}});
    ASSERT_EQ(i["ok"], true) << i;
    ASSERT_EQ(i["value"]["ok"], true) << i;
    std::string shown;
    for (const json & kv : i["value"]["kv"])
        if (kv[0] == "general.description") shown = kv[1];
    EXPECT_EQ(shown, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
    json l = h.call("cuvara.cellar");
    EXPECT_EQ(l["value"]["bottles"][0]["arch"], "llama") << l;
}

TEST(Inspection, ToolMissingFailingOrPrintingNonsense) {
    testkit::TempDir engines;
    mkdirs(engines / "missing");
    mkdirs(engines / "failing");
    mkdirs(engines / "nonsense");
    standin(engines / "failing", "cuvara-fuse", "exit 3", "exit 3");
    standin(engines / "nonsense", "cuvara-fuse", "echo '[1, 2'", "print [1, 2");
    struct Case { std::string dir, errorHas; };
    for (const Case & c : std::vector<Case>{{engines / "missing", "cannot start"},
                                            {engines / "failing", "exit status 3"},
                                            {engines / "nonsense", "parse error"}}) {
        Host h({{"CUVARA_BIN", hostPath(c.dir)}});
        mkdirs(cellar(h));
        copyFile(smallModel(), cellar(h) + "/m.gguf");
        json i = h.call("cuvara.inspect", {{"path", hostPath(cellar(h) + "/m.gguf")}});
        ASSERT_EQ(i["ok"], true) << i;
        EXPECT_EQ(i["value"]["ok"], false) << c.dir;
        EXPECT_EQ(i["value"].size(), 2u) << i;
        EXPECT_NE(i["value"]["error"].get<std::string>().find(c.errorHas), std::string::npos) << i;
        json l = h.call("cuvara.cellar");
        ASSERT_EQ(l["value"]["bottles"].size(), 1u) << l;
        EXPECT_TRUE(l["value"]["bottles"][0]["arch"].is_null());
        EXPECT_EQ(l["value"]["bottles"][0]["name"], "m");
    }
}

// The cache is keyed by path, modification time and size: an unchanged file is inspected once, a touched
// one again. The engine folder here holds a wrapper that counts runs and hands over to the real tool.
TEST(Inspection, CacheByPathTimeAndSize) {
    testkit::TempDir engine;
    std::string count = engine / "runs";
    standin(engine.path(), "cuvara-fuse",
            "echo run >> '" + count + "'\nexec '" + testkit::engine_dir() + "/cuvara-fuse' \"$@\"",
            "append " + hostPath(count) + " run\nrun " + (windowsHost() ? hostPath(windowsBin() + "/engine/cuvara-fuse.exe") : ""));
    Host h({{"CUVARA_BIN", hostPath(engine.path())}});
    mkdirs(cellar(h));
    std::string m = cellar(h) + "/m.gguf";
    copyFile(smallModel(), m);
    auto runs = [&] {
        std::string text = read_file(count);
        return std::count(text.begin(), text.end(), '\n');
    };
    json a = h.call("cuvara.inspect", {{"path", hostPath(m)}});
    ASSERT_EQ(a["value"]["ok"], true) << a;
    EXPECT_EQ(a["value"]["n_embd"], "64");
    EXPECT_TRUE(a["value"]["kv"].is_array());
    json b = h.call("cuvara.inspect", {{"path", hostPath(m)}});
    EXPECT_EQ(a, b);
    h.call("cuvara.cellar");
    EXPECT_EQ(runs(), 1);
    setMtime(m, 1300000000);  // same bytes, new time: inspected again
    h.call("cuvara.cellar");
    EXPECT_EQ(runs(), 2);
    // a path written another way is made absolute and cleaned first, so it meets the same entry
    h.call("cuvara.inspect", {{"path", "~/Cuvara/Cellar/../Cellar/m.gguf"}});
    EXPECT_EQ(runs(), 2);
}

TEST(Inspection, RefusesWhatIsNotAGgufFile) {
    Host h;
    mkdirs(h.home() + "/dir.gguf");
    write_file(h.home() + "/12", "x");
    write_file(h.home() + "/model.bin", "GGUF");
    for (const json & path : {json(12), json("~/dir.gguf"), json("~/model.bin"), json("~/missing.gguf"), json(nullptr),
                              json(""), json(true)}) {
        json r = h.call("cuvara.inspect", {{"path", path}});
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "not a .gguf file"}})) << path;
    }
}

TEST(Rename, NamesFollowTheCellarRule) {
    Host h;
    std::string cel = cellar(h);
    mkdirs(cel);
    mkdirs(h.home() + "/Downloads");
    copyFile(smallModel(), h.home() + "/Downloads/outside.gguf");
    struct Case { std::string name, expect; };
    const std::vector<Case> cases = {
        {"My model", "My model.gguf"},
        {"My model", "My model-2.gguf"},
        {"../x", ".._x.gguf"},
        {"", "model.gguf"},
        {"   ", "model-2.gguf"},
        {"Name.GGUF", "Name.gguf"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j.gguf"},
        {"Vin d\xC3\xA9j\xC3\xA0 \xE6\xA8\xA1\xE5\x9E\x8B \xD9\xA3+1_x-y", "Vin d\xC3\xA9j\xC3\xA0 \xE6\xA8\xA1\xE5\x9E\x8B \xD9\xA3+1_x-y.gguf"},
        {"wine \xF0\x9F\x8D\xB7 glass", "wine _ glass.gguf"},  // one character, one "_"
        {"  spaced  ", "spaced.gguf"},
    };
    copyFile(smallModel(), cel + "/start.gguf");
    std::string current = cel + "/start.gguf";
    for (const Case & c : cases) {
        // the file being renamed keeps its own name taken, so give each rename a fresh bottle
        copyFile(smallModel(), cel + "/src.gguf");
        json r = h.call("cuvara.rename", {{"path", "~/Cuvara/Cellar/src.gguf"}, {"name", c.name}});
        ASSERT_EQ(r["ok"], true) << c.name << " " << r;
        EXPECT_EQ(localPath(r["value"]), cel + "/" + c.expect) << c.name;
        EXPECT_TRUE(exists(cel + "/" + c.expect)) << c.name;
        EXPECT_FALSE(exists(cel + "/src.gguf")) << c.name;
    }

    // renaming to its own name never overwrites: the target takes the "-2" form
    json own = h.call("cuvara.rename", {{"path", hostPath(current)}, {"name", "start"}});
    ASSERT_EQ(own["ok"], true) << own;
    EXPECT_EQ(localPath(own["value"]), cel + "/start-2.gguf");

    EXPECT_EQ(h.call("cuvara.rename", {{"path", "~/Downloads/outside.gguf"}, {"name", "y"}}),
              (json{{"ok", false}, {"error", "only cellar bottles can be renamed"}}));
    EXPECT_EQ(h.call("cuvara.rename", {{"path", "~/Cuvara/Cellar/gone.gguf"}, {"name", "y"}}),
              (json{{"ok", false}, {"error", "not a .gguf file"}}));
    EXPECT_TRUE(exists(h.home() + "/Downloads/outside.gguf"));
}

TEST(Rename, VotesComparedRepliesAndProofsFollowTheBottle) {
    Host h;
    std::string cel = cellar(h);
    mkdirs(cel);
    copyFile(smallModel(), cel + "/red.gguf");
    copyFile(smallModel(), cel + "/white.gguf");
    const std::string red = hostPath(cel + "/red.gguf"), white = hostPath(cel + "/white.gguf");
    // what the page and earlier proofs kept about the two bottles
    json votes = json::array({{{"a", red}, {"b", white}, {"vote", "a"}, {"at", 1}},
                              {{"a", white}, {"b", red}, {"vote", "tie"}, {"at", 2}}});
    auto turn = [](const std::string & a, const std::string & b) {
        return json{{"role", "assistant"}, {"content", ""}, {"sides", {1, 0}}, {"blind", true},
                    {"replies", {{{"content", "x"}, {"model", "m"}, {"path", a}}, {{"content", "y"}, {"model", "n"}, {"path", b}}}}};
    };
    json chats = json::array({{{"id", "c1"}, {"at", 5}, {"changed", 7}, {"msgs", {{{"role", "user"}, {"content", "q"}}, turn(red, white)}}},
                              {{"id", "c2"}, {"at", 4}, {"msgs", {{{"role", "user"}, {"content", "q"}}, turn(white, white)}}}});
    ASSERT_EQ(h.call("store.set", {{"ns", "cuvara"}, {"key", "votes"}, {"value", votes}})["ok"], true);
    ASSERT_EQ(h.call("store.set", {{"ns", "cuvara"}, {"key", "chats"}, {"value", chats}})["ok"], true);
    json proofs = json::array({{{"model", "red"}, {"path", red}, {"text", "t"}, {"ppl", 9.5}, {"at", 3}},
                               {{"model", "white"}, {"path", white}, {"reference", "red"}, {"reference_path", red}, {"ppl", 8.5}, {"at", 2}},
                               {{"model", "white"}, {"path", white}, {"ppl", 7.5}, {"at", 1}}});
    write_file(h.home() + "/Cuvara/proof.json", proofs.dump());

    json r = h.call("cuvara.rename", {{"path", red}, {"name", "rosso"}});
    ASSERT_EQ(r["ok"], true) << r;
    const std::string rosso = hostPath(cel + "/rosso.gguf");

    json v = h.call("store.get", {{"ns", "cuvara"}, {"key", "votes"}})["value"];
    EXPECT_EQ(v, (json::array({{{"a", rosso}, {"b", white}, {"vote", "a"}, {"at", 1}},
                               {{"a", white}, {"b", rosso}, {"vote", "tie"}, {"at", 2}}})));
    json c = h.call("store.get", {{"ns", "cuvara"}, {"key", "chats"}})["value"];
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]["msgs"][1]["replies"][0]["path"], rosso);
    EXPECT_EQ(c[0]["msgs"][1]["replies"][0]["model"], "m");  // what the reply was written by stays as it was
    EXPECT_EQ(c[0]["msgs"][1]["replies"][1]["path"], white);
    EXPECT_GT(c[0]["changed"].get<double>(), 7);  // a newer version, which pages take over their own
    EXPECT_EQ(c[1], chats[1]);                    // a chat that never named the bottle is left alone
    json p = h.call("cuvara.proofHistory")["value"];
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0]["path"], rosso);
    EXPECT_EQ(p[0]["model"], "rosso");
    EXPECT_EQ(p[1]["path"], white);
    EXPECT_EQ(p[1]["reference_path"], rosso);
    EXPECT_EQ(p[1]["reference"], "rosso");
    EXPECT_EQ(p[2], proofs[2]);
}

TEST(Delete, RemovesCellarBottlesOnly) {
    Host h;
    std::string cel = cellar(h);
    mkdirs(cel + "/sub");
    mkdirs(h.home() + "/Downloads");
    copyFile(smallModel(), cel + "/keep.gguf");
    copyFile(smallModel(), cel + "/gone.gguf");
    copyFile(smallModel(), cel + "/sub/inner.gguf");
    copyFile(smallModel(), h.home() + "/Downloads/x.gguf");
    write_file(cel + "/notes.txt", "x");
    const std::string outside = "only bottles inside the Cuvara Cellar can be deleted here";
    struct Case { json path; std::string error; };
    const std::vector<Case> refusals = {
        {"~/Downloads/x.gguf", outside},
        {hostPath(cel + "/sub/inner.gguf"), outside},
        {hostPath(cel + "/notes.txt"), "not a .gguf file"},
        {hostPath(cel + "/missing.gguf"), "not a .gguf file"},
        {hostPath(cel + "/sub"), "not a .gguf file"},
        {nullptr, "not a .gguf file"},
    };
    for (const Case & c : refusals)
        EXPECT_EQ(h.call("cuvara.delete", {{"path", c.path}}), (json{{"ok", false}, {"error", c.error}})) << c.path;
    EXPECT_TRUE(exists(h.home() + "/Downloads/x.gguf"));
    EXPECT_TRUE(exists(cel + "/sub/inner.gguf"));

    EXPECT_EQ(h.call("cuvara.delete", {{"path", "~/Cuvara/Cellar/gone.gguf"}}), (json{{"ok", true}, {"value", true}}));
    EXPECT_FALSE(exists(cel + "/gone.gguf"));
    EXPECT_TRUE(exists(cel + "/keep.gguf"));

    // a removal the system refuses is the system's message
    chmod(cel.c_str(), 0555);
    json denied = h.call("cuvara.delete", {{"path", hostPath(cel + "/keep.gguf")}});
    chmod(cel.c_str(), 0755);
    if (geteuid() != 0) {  // root may remove it anyway
        EXPECT_EQ(denied["ok"], false);
        EXPECT_NE(denied["error"].get<std::string>().find("permission denied"), std::string::npos) << denied;
    }
}

// The program the Windows shell runs to open a folder, for as long as this lives: Wine hands folders to its own
// file manager, so the stand-in is named in the prefix's registry as the command for folders (the shell still
// tries the file manager first, then runs the command).
class FolderOpener {
public:
    explicit FolderOpener(const std::string & program) {
        testkit::RunResult r = reg({"add", key, "/ve", "/d", "\"" + hostPath(program) + "\" \"%1\"", "/f"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    ~FolderOpener() { reg({"delete", key, "/f"}); }
private:
    static constexpr const char * key = "HKLM\\Software\\Classes\\Folder\\shell\\open\\command";
    static testkit::RunResult reg(std::vector<std::string> args) {
        args.insert(args.begin(), {getenv("CUVARA_TEST_WINE_RUN"), getenv("CUVARA_TEST_WINE_PREFIX"), "reg"});
        return testkit::run(args);
    }
};

// Reveal asks the desktop's opener (xdg-open; the shell's program for folders on Windows) for the cellar
// folder; here the opener is a stand-in that writes down what it was asked to open.
TEST(Reveal, OpensTheCellarFolder) {
    testkit::TempDir bin;
    std::string asked = bin / "asked";
    script(bin.path(), "xdg-open", "echo \"$1\" > '" + asked + ".tmp' && mv '" + asked + ".tmp' '" + asked + "'");
    std::unique_ptr<FolderOpener> opener;
    if (windowsHost()) {
        standin(bin.path(), "opener", "", "record " + hostPath(asked));
        opener = std::make_unique<FolderOpener>(bin / "opener.exe");
    }
    const char * path = getenv("PATH");
    Host h({{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_FALSE(exists(cellar(h)));
    EXPECT_EQ(h.call("cuvara.reveal", {{"ignored", 1}}), (json{{"ok", true}, {"value", true}}));
    EXPECT_TRUE(exists(cellar(h)));
    ASSERT_TRUE(wait_for([&] { return exists(asked); }, 10s));
    // the Windows shell is given the folder as Windows names it
    std::string shown = cellar(h);
    if (windowsHost()) std::replace(shown.begin(), shown.end(), '/', '\\');
    EXPECT_EQ(read_file(asked), hostPath(shown) + "\n");
}

// Where no chooser can open the call fails, so the page asks for the path instead of taking it as a cancel.
TEST(Pick, WithoutADisplayIsRefused) {
    Host h;
    EXPECT_EQ(h.call("cuvara.pick"), (json{{"ok", false}, {"error", "no file chooser can open here"}}));
}

}  // namespace

// Imports through HTTP against the real host: copies with progress, "-2" names, moves by rename, sources
// that are not GGUF, cancellation, and two imports that run at once never choosing the same name.
// Cancellation and "running at once" use a named pipe as the source: the import reads it like a file and
// waits for the test's next bytes, so the test decides when each copy moves on without any timing.
#include <gtest/gtest.h>

#include <signal.h>

#include "cellar_support.h"

using namespace cellartest;
using testkit::read_file;
using testkit::write_file;

namespace {

json startImport(Host & h, const std::string & path, const json & move = nullptr) {
    json args = {{"path", path}};
    if (!move.is_null()) args["move"] = move;
    return h.call("cuvara.import", args);
}

// A named pipe posing as a .gguf file, with the writing end opened once the import has opened it.
class PipeSource {
public:
    explicit PipeSource(const std::string & path) : path_(path) { EXPECT_EQ(mkfifo(path.c_str(), 0644), 0); }
    ~PipeSource() { close(); }
    void open() { fd_ = ::open(path_.c_str(), O_WRONLY); }  // waits for the reader
    bool write(const std::string & bytes) { return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
private:
    std::string path_;
    int fd_ = -1;
};

TEST(Import, CopyWithProgressKeepsTheSource) {
    Host h;
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    mkdirs(h.home() + "/Models");
    std::string src = h.home() + "/Models/Qwen (test).gguf";
    copyFile(smallModel(), src);
    json r = startImport(h, "~/Models/Qwen (test).gguf", "yes");  // only true means move
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    EXPECT_EQ(id.rfind("import-", 0), 0u);
    json end = waitJob(h, id);
    std::string target = cellar(h) + "/Qwen _test_.gguf";
    long long size = static_cast<long long>(std::filesystem::file_size(src));
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["kind"], "import");
    EXPECT_EQ(end["title"], "Qwen (test).gguf");
    EXPECT_EQ(end["move"], false);
    EXPECT_EQ(localPath(end["path"]), target);
    EXPECT_EQ(end["done"], size);
    EXPECT_EQ(end["total"], size);
    EXPECT_EQ(read_file(target), read_file(src));
    EXPECT_FALSE(exists(target + ".part"));

    ASSERT_TRUE(wait_for([&] { auto e = jobEvents(s, id); return !e.empty() && e.back()["state"] == "done"; }, 10s));
    auto events = jobEvents(s, id);
    ASSERT_GE(events.size(), 2u) << "the first block always reports progress";
    const json & progress = events.front();
    EXPECT_EQ(progress["state"], "running");
    EXPECT_GT(progress["done"].get<long long>(), 0);
    EXPECT_EQ(progress["total"], size);
    EXPECT_TRUE(progress["rate"].is_number());

    // the same name again takes the "-2" form
    json again = waitJob(h, startImport(h, hostPath(src), false)["value"]);
    EXPECT_EQ(again["state"], "done") << again;
    EXPECT_EQ(localPath(again["path"]), cellar(h) + "/Qwen _test_-2.gguf");
    EXPECT_TRUE(exists(src));
}

TEST(Import, MoveByRenameSendsNoProgress) {
    Host h;
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    mkdirs(h.home() + "/Downloads");
    mkdirs(cellar(h));
    copyFile(smallModel(), cellar(h) + "/model.gguf");  // taken: the move lands as model-2
    std::string src = h.home() + "/Downloads/model.gguf";
    copyFile(smallModel(), src);
    long long size = static_cast<long long>(std::filesystem::file_size(src));
    json r = startImport(h, hostPath(src), true);
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    json end = waitJob(h, id);
    EXPECT_EQ(end["state"], "done") << end;
    EXPECT_EQ(end["move"], true);
    EXPECT_EQ(localPath(end["path"]), cellar(h) + "/model-2.gguf");
    EXPECT_EQ(end["done"], size);
    EXPECT_EQ(end["total"], size);
    EXPECT_FALSE(exists(src));
    EXPECT_TRUE(exists(cellar(h) + "/model-2.gguf"));
    ASSERT_TRUE(wait_for([&] { return !jobEvents(s, id).empty(); }, 10s));
    std::this_thread::sleep_for(200ms);
    auto events = jobEvents(s, id);
    ASSERT_EQ(events.size(), 1u) << events.size() << " events";
    EXPECT_EQ(events[0]["state"], "done");
}

TEST(Import, RefusesWhatIsNotGguf) {
    Host h;
    mkdirs(h.home() + "/Downloads");
    write_file(h.home() + "/Downloads/fake.gguf", "<html>not a model</html>");
    write_file(h.home() + "/Downloads/tiny.gguf", "GGU");
    write_file(h.home() + "/Downloads/model.bin", "GGUF....");
    for (const char * name : {"fake.gguf", "tiny.gguf"}) {
        json r = startImport(h, std::string("~/Downloads/") + name);
        ASSERT_EQ(r["ok"], true) << r;
        json end = waitJob(h, r["value"]);
        EXPECT_EQ(end["state"], "error") << end;
        EXPECT_EQ(end["error"], "not a GGUF file");
        EXPECT_FALSE(end.contains("path"));
    }
    EXPECT_TRUE(cellarFiles(h).empty()) << "no .part is left behind";
    struct Case { std::string path, error; };
    const std::vector<Case> refusals = {
        {"~/Downloads/model.bin", "not a .gguf file"},
        {"~/Downloads", "not a .gguf file"},
        {"", "not a .gguf file"},
        // a path that names nothing is told as that, in the words it was typed in
        {"~/Downloads/missing.gguf", "there is no file at ~/Downloads/missing.gguf"},
        {"~/Nowhere/x.gguf", "there is no file at ~/Nowhere/x.gguf"},
        {"~/Downloads/model.bin/x.gguf", "there is no file at ~/Downloads/model.bin/x.gguf"},
        {hostPath(h.home() + "/Downloads/missing.bin"), "there is no file at " + hostPath(h.home() + "/Downloads/missing.bin")},
    };
    for (const Case & c : refusals)
        EXPECT_EQ(startImport(h, c.path), (json{{"ok", false}, {"error", c.error}})) << c.path;
    EXPECT_EQ(h.call("cuvara.jobs")["value"].size(), 2u) << "a refused call creates no job";
}

TEST(Import, CancelRemovesThePartFile) {
    signal(SIGPIPE, SIG_IGN);
    Host h;
    hosttest::Stream s(h.port(), h.token());
    ASSERT_TRUE(s.waitHello(5s));
    mkdirs(h.home() + "/Downloads");
    PipeSource src(h.home() + "/Downloads/slow.gguf");
    json r = startImport(h, "~/Downloads/slow.gguf");
    ASSERT_EQ(r["ok"], true) << r;
    std::string id = r["value"];
    src.open();
    ASSERT_TRUE(src.write("GGUF" + std::string(100000, 'x')));
    // the first block has been written to the .part file
    ASSERT_TRUE(wait_for([&] { return !jobEvents(s, id).empty(); }, 20s));
    EXPECT_TRUE(exists(cellar(h) + "/slow.gguf.part"));
    EXPECT_EQ(h.call("cuvara.cancel", {{"id", id}}), (json{{"ok", true}, {"value", true}}));
    src.write(std::string(1000, 'y'));  // lets the waiting read return, so the copy sees the cancellation
    json end = waitJob(h, id, 20s);
    EXPECT_EQ(end["state"], "cancelled") << end;
    EXPECT_FALSE(exists(cellar(h) + "/slow.gguf.part"));
    EXPECT_FALSE(exists(cellar(h) + "/slow.gguf"));
    EXPECT_TRUE(cellarFiles(h).empty());
}

// Two imports of one name that run at the same time, and a rename to that name meanwhile, all get
// different names: the chosen name is reserved for as long as its job runs.
TEST(Import, RunningImportsNeverShareAName) {
    signal(SIGPIPE, SIG_IGN);
    Host h;
    mkdirs(h.home() + "/Downloads");
    mkdirs(h.home() + "/Documents");
    mkdirs(cellar(h));
    PipeSource one(h.home() + "/Downloads/x.gguf"), two(h.home() + "/Documents/x.gguf");
    std::string a = startImport(h, "~/Downloads/x.gguf")["value"];
    one.open();
    std::string b = startImport(h, "~/Documents/x.gguf")["value"];
    two.open();
    ASSERT_TRUE(one.write("GGUF-one"));
    ASSERT_TRUE(two.write("GGUF-two"));
    ASSERT_TRUE(wait_for([&] { return exists(cellar(h) + "/x.gguf.part") && exists(cellar(h) + "/x-2.gguf.part"); }, 20s));
    copyFile(smallModel(), cellar(h) + "/other.gguf");
    json renamed = h.call("cuvara.rename", {{"path", hostPath(cellar(h) + "/other.gguf")}, {"name", "x"}});
    EXPECT_EQ(localPath(renamed["value"]), cellar(h) + "/x-3.gguf") << renamed;
    one.close();
    two.close();
    json ea = waitJob(h, a, 20s), eb = waitJob(h, b, 20s);
    EXPECT_EQ(ea["state"], "done") << ea;
    EXPECT_EQ(eb["state"], "done") << eb;
    EXPECT_NE(ea["path"], eb["path"]);
    EXPECT_EQ(read_file(localPath(ea["path"])), "GGUF-one");
    EXPECT_EQ(read_file(localPath(eb["path"])), "GGUF-two");
    EXPECT_EQ(cellarFiles(h), (std::vector<std::string>{"x-2.gguf", "x-3.gguf", "x.gguf"}));
}

// Windows takes names that differ only in letter case for one file: there a running import's name keeps
// another import from that name in any letter case, where Linux sees two names.
TEST(Import, RunningImportsTakeLetterCaseAsTheSystemDoes) {
    signal(SIGPIPE, SIG_IGN);
    Host h;
    mkdirs(h.home() + "/Downloads");
    mkdirs(h.home() + "/Documents");
    mkdirs(cellar(h));
    PipeSource lower(h.home() + "/Downloads/model.gguf"), upper(h.home() + "/Documents/MODEL.gguf");
    std::string a = startImport(h, "~/Downloads/model.gguf")["value"];
    lower.open();
    std::string b = startImport(h, "~/Documents/MODEL.gguf")["value"];
    upper.open();
    ASSERT_TRUE(lower.write("GGUF-lower"));
    ASSERT_TRUE(upper.write("GGUF-upper"));
    lower.close();
    upper.close();
    json ea = waitJob(h, a, 20s), eb = waitJob(h, b, 20s);
    EXPECT_EQ(ea["state"], "done") << ea;
    EXPECT_EQ(eb["state"], "done") << eb;
    EXPECT_EQ(localPath(ea["path"]), cellar(h) + "/model.gguf");
    EXPECT_EQ(localPath(eb["path"]), cellar(h) + (windowsHost() ? "/MODEL-2.gguf" : "/MODEL.gguf"));
    EXPECT_EQ(read_file(localPath(ea["path"])), "GGUF-lower");
    EXPECT_EQ(read_file(localPath(eb["path"])), "GGUF-upper");
}

}  // namespace

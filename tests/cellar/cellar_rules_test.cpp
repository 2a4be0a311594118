// The path rules and the cellar's file-name rule, linked in directly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cellar/downloads.h"
#include "cellar/paths.h"
#include "core/paths.h"
#include "testkit.h"

using namespace cuvara;

namespace {

// Letters, numbers, spaces and the marks ".", "_", "+" and "-" stay, while every other character
// in these cases turns into one underscore. Replacing the slash turns "../x" into ".._x", a single
// path element that can no longer climb out of a folder.
TEST(Sanitize, LettersAndNumbersOfEveryScriptStay) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {"Qwen (test)", "Qwen _test_"},
        {"../x", ".._x"},
        {"a b.c_d+e-f", "a b.c_d+e-f"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD0\x96", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD0\x96"},
        {"\xD9\xA3\xE2\x85\xA7", "\xD9\xA3\xE2\x85\xA7"},          // Arabic-Indic three, Roman numeral eight
        {"\xF0\x9F\x8D\xB7!", "__"},                                // one emoji, one "!": one "_" each
        {"tab\there\nnl", "tab_here_nl"},
        {"a\xFF" "b", "a_b"},                                       // a byte that is not UTF-8
        {"", ""},
    };
    for (const Case & c : cases) EXPECT_EQ(sanitizeName(c.in), c.out) << c.in;
}

// The query, the fragment and trailing slashes are dropped before the last element is taken:
// "/a/repo/?x=1#top" shrinks to "/a/repo" and gives "repo". With no element left, the host is the
// title.
TEST(Downloads, AnUntitledLinkIsCalledByItsLastNamedElement) {
    struct Case { std::string link, title; };
    const std::vector<Case> cases = {
        {"https://h.example/a/model.gguf", "model.gguf"},
        {"https://h.example/a/model.gguf/", "model.gguf"},
        {"https://h.example/a/model.gguf//", "model.gguf"},
        {"https://h.example/a/model.gguf?download=true", "model.gguf"},
        {"https://h.example/a/repo/?x=1#top", "repo"},
        {"https://h.example/", "h.example"},
        {"https://h.example", "h.example"},
    };
    for (const Case & c : cases) EXPECT_EQ(linkTitle(c.link), c.title) << c.link;
}

// Unlike a title, the result must work as a bottle's file name. A missing extension is added, an
// existing one counts in either case, and a link with no path falls back to "model.gguf" instead
// of the host. Percent escapes are not decoded; only the "%" is replaced, so "my%20model" becomes
// "my_20model".
TEST(Downloads, ALinkSavesUnderItsLastNamedElement) {
    struct Case { std::string link, file; };
    const std::vector<Case> cases = {
        {"https://h.example/a/model.gguf", "model.gguf"},
        {"https://h.example/a/model?download=true", "model.gguf"},
        {"https://h.example/a/Model.GGUF", "Model.GGUF"},
        {"https://h.example/a/my%20model.gguf", "my_20model.gguf"},
        // a link ending in "/" names the element before it, never a bare ".gguf"
        {"https://h.example/a/model.gguf/", "model.gguf"},
        {"https://h.example/a/repo/", "repo.gguf"},
        {"https://h.example/a/repo//?x=1#top", "repo.gguf"},
        {"https://h.example/", "model.gguf"},
        {"https://h.example", "model.gguf"},
        {"https://h.example/?file=x.gguf", "model.gguf"},
    };
    for (const Case & c : cases) EXPECT_EQ(downloadFileName(c.link), c.file) << c.link;
}

TEST(Paths, ExpandCleanAndCellarMembership) {
    // expand and inCellar read these two globals, so they are set before the first call.
    homeDir = "/home/u";
    cellarDir = "/home/u/Cuvara/Cellar";
    EXPECT_EQ(expand("~/Downloads/x.gguf"), "/home/u/Downloads/x.gguf");
    EXPECT_EQ(expand("~"), "/home/u");
    EXPECT_EQ(expand("/a//b/./c/../d.gguf"), "/a/b/d.gguf");
    // At the root there is nothing above to climb to, so the ".." vanishes.
    EXPECT_EQ(expand("/../x"), "/x");
    // The first ".." cancels "a"; the second has nothing to cancel and must stay, because the path
    // is relative.
    EXPECT_EQ(expand("a/../../b"), "../b");
    EXPECT_EQ(expand("x~/y"), "x~/y");
    EXPECT_TRUE(inCellar("/home/u/Cuvara/Cellar/m.gguf"));
    EXPECT_TRUE(inCellar("/home/u/Cuvara/Cellar/sub/../m.gguf"));
    // Only direct children of the cellar folder count as members, so a bottle in a subfolder is
    // outside.
    EXPECT_FALSE(inCellar("/home/u/Cuvara/Cellar/sub/m.gguf"));
    EXPECT_FALSE(inCellar("/home/u/Cuvara/cellar/m.gguf")) << "paths compare exactly on Linux";
    EXPECT_FALSE(inCellar("/home/u/Cuvara/m.gguf"));
}

TEST(Paths, SafeModel) {
    testkit::TempDir home;
    homeDir = home.path();
    testkit::write_file(home / "a.GGUF", "x");
    testkit::write_file(home / "b.gguf.txt", "x");
    mkdir((home / "dir.gguf").c_str(), 0755);
    EXPECT_EQ(safeModel("~/a.GGUF").path, home / "a.GGUF");
    // Folder "x" does not exist, so "x/.." has to be cancelled in the text before the disk is
    // asked; the system would fail to resolve it.
    EXPECT_EQ(safeModel("~/./x/../a.GGUF").error, "");
    EXPECT_EQ(safeModel("~/b.gguf.txt").error, "not a .gguf file");
    // The extension alone is not enough: a folder carrying it is refused with the same message as
    // a missing file.
    EXPECT_EQ(safeModel("~/dir.gguf").error, "not a .gguf file");
    EXPECT_EQ(safeModel("~/none.gguf").error, "not a .gguf file");
    EXPECT_EQ(safeModel("").error, "not a .gguf file");
    // The working folder belongs to the whole process and stays changed after this test.
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    EXPECT_EQ(safeModel("a.GGUF").path, home / "a.GGUF") << "relative paths start at the working folder";
}

TEST(Uniq, FreeNamesAndReservations) {
    testkit::TempDir home;
    // The folder has to be named before makeCellar runs, and made before a file is written into
    // it.
    cellarDir = home / "Cellar";
    makeCellar();
    testkit::write_file(cellarDir + "/m.gguf", "x");
    // The plain name is taken on disk, so numbering starts at 2. Asking claims nothing, which is
    // why the next two calls get the same answer.
    EXPECT_EQ(uniq("m"), cellarDir + "/m-2.gguf");
    EXPECT_EQ(uniq("m.gguf"), cellarDir + "/m-2.gguf");
    EXPECT_EQ(uniq(" m.GGUF "), cellarDir + "/m-2.gguf");
    EXPECT_EQ(uniq("  "), cellarDir + "/model.gguf");
    EXPECT_EQ(uniq("a/b"), cellarDir + "/a_b.gguf");
    {
        NameReservation first = uniqReserved("m");
        NameReservation second = uniqReserved("m");
        // No file named m-2 exists; the live reservation alone pushes the second one to m-3 and a
        // plain uniq to m-4.
        EXPECT_EQ(first.path(), cellarDir + "/m-2.gguf");
        EXPECT_EQ(second.path(), cellarDir + "/m-3.gguf");
        EXPECT_EQ(uniq("m"), cellarDir + "/m-4.gguf");
        NameReservation moved = std::move(first);
        EXPECT_EQ(moved.path(), cellarDir + "/m-2.gguf");
        // Moving hands the claim over without a gap; had it been dropped, this would give m-2
        // again.
        EXPECT_EQ(uniq("m"), cellarDir + "/m-4.gguf");
    }
    EXPECT_EQ(uniq("m"), cellarDir + "/m-2.gguf") << "released with the reservation";
    // a name whose download is still in its ".part" file is taken too
    testkit::write_file(cellarDir + "/d.gguf.part", "GGUF");
    EXPECT_EQ(uniq("d"), cellarDir + "/d-2.gguf");
    {
        NameReservation exact = tryReserve(cellarDir + "/e.gguf");
        EXPECT_EQ(exact.path(), cellarDir + "/e.gguf");
        // tryReserve takes the exact path or nothing: it never numbers, and an empty path means
        // refusal.
        EXPECT_EQ(tryReserve(cellarDir + "/e.gguf").path(), "") << "held by running work";
        EXPECT_EQ(uniq("e"), cellarDir + "/e-2.gguf");
    }
    EXPECT_EQ(tryReserve(cellarDir + "/e.gguf").path(), cellarDir + "/e.gguf");
    // a dangling link still occupies its name
    ASSERT_EQ(symlink("/nowhere", (cellarDir + "/l.gguf").c_str()), 0);
    // The link's target is missing, so a check that follows links would call this name free.
    EXPECT_EQ(uniq("l"), cellarDir + "/l-2.gguf");
}

}  // namespace

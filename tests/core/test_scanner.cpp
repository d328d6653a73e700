// SPDX-License-Identifier: GPL-3.0-or-later
// Wildcard matching, exclusion probes, and the walk of real folder trees.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/scan/scanner.h"
#include "support/as_nobody.h"
#include "support/engine_fixture.h"

using qm::ScanItem;

namespace {

std::vector<std::string> defaults_plus(std::vector<std::string> extra) {
    std::vector<std::string> all(qm::DEFAULT_EXCLUDES.begin(), qm::DEFAULT_EXCLUDES.end());
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::vector<ScanItem> scan_all(const std::string &root, const std::vector<std::string> &patterns = defaults_plus({})) {
    std::vector<ScanItem> items;
    auto scan = qm::scan_source(root, patterns);
    ScanItem item;
    while (scan.next(item)) items.push_back(item);
    return items;
}

std::vector<std::string> relatives(const std::vector<ScanItem> &items) {
    std::vector<std::string> out;
    for (const auto &i : items) out.push_back(i.relative_path);
    return out;
}

std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(Exclusion, PatternTable) {
    struct Case {
        const char *name;
        std::string pattern;  // empty: the built-in patterns only
        std::string relative;
        bool excluded;
    };
    const std::string many_stars = std::string(30, '*') + "b";
    const std::string star_a = [] {
        std::string p;
        for (int i = 0; i < 30; ++i) p += "*a";
        return p + "*b";
    }();
    const Case cases[] = {
        {"top-level .pyc via the anchored probe", "", "a.pyc", true},
        {"nested .pyc", "", "x/y.pyc", true},
        {".git folder at the top", "", ".git/config", true},
        {".git folder deeper", "", "sub/.git/config", true},
        {"a plain file named .git", "", ".git", false},
        {"inside __pycache__", "", "pkg/__pycache__/m.cpython-311.pyc", true},
        {"inside node_modules at the top", "", "node_modules/x/index.js", true},
        {"a file named node_modules", "", "node_modules", false},
        {"ordinary file", "", "docs/report.pdf", false},
        {"case-sensitive", "*.JPG", "photo.jpg", false},
        {"case-sensitive, same case", "*.JPG", "photo.JPG", true},
        {"blanks around a pattern", "  *.tmp\t ", "a/b.tmp", true},
        {"blank pattern ignored", "   ", "anything", false},
        {"anchored folder, direct", "/build/*", "build/a.o", true},
        {"anchored folder, star runs across /", "/build/*", "build/sub/b.o", true},
        {"anchored folder, not deeper", "/build/*", "lib/build/c.o", false},
        {"globstar folder, direct", "**/build/**", "build/a.o", true},
        {"globstar folder, nested", "**/build/**", "build/sub/b.o", true},
        {"globstar folder, deeper", "**/build/**", "lib/build/c.o", true},
        {"bare name matches files only", "build", "x/build", true},
        {"bare name never a folder", "build", "build/a.o", false},
        {"backslash is ordinary", "a\\b", "a\\b", true},
        {"backslash never escapes", "a\\b", "ab", false},
        {"reduced form: no folder between", "src/**/*.o", "src/a.o", true},
        {"globstar with a folder", "src/**/*.o", "src/x/a.o", true},
        {"globstar elsewhere", "src/**/*.o", "lib/a.o", false},
        {"name probe at any depth", "*.tmp", "deep/x/file.tmp", true},
        {"question mark takes /", "a?b", "a/b", true},
        {"question mark takes one UTF-8 letter", "caf?.txt", "caf\xc3\xa9.txt", true},
        {"question mark takes one bad byte", "caf?.txt", "caf\xff.txt", true},
        {"range", "[a-c]x", "bx", true},
        {"outside a range", "[a-c]x", "dx", false},
        {"negated range", "[!a-c]x", "dx", true},
        {"negated range, member", "[!a-c]x", "ax", false},
        {"] first is a member", "[]]", "]", true},
        {"] first after !", "[!]]", "a", true},
        {"] first after !, member", "[!]]", "]", false},
        {"- first is a member", "[-a]", "-", true},
        {"- last is a member", "[a-]", "-", true},
        {"reversed range adds nothing", "[z-a]", "m", false},
        {"reversed range, its ends", "[z-a]", "z", false},
        {"unclosed [ is ordinary", "[abc", "[abc", true},
        {"unclosed [ is no set", "[abc", "a", false},
        {"range by code point", "[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
        {"stars in a row are one", "a**b", "a/x/b", true},
        {"30 stars, no match", many_stars, std::string(20000, 'a'), false},
        {"30 star-a groups, no match", star_a, std::string(20000, 'a'), false},
        {"30 star-a groups, match", star_a, std::string(100, 'a') + "b", true},
    };
    const std::string root = "/home/user/Documents";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> patterns =
            c.pattern.empty() ? defaults_plus({}) : std::vector<std::string>{c.pattern};
        EXPECT_EQ(qm::is_excluded(root + "/" + c.relative, root, patterns), c.excluded);
    }
}

TEST(Exclusion, RootSourceKeepsRelativeForm) {
    EXPECT_TRUE(qm::is_excluded("/build/a.o", "/", {"/build/*"}));
    EXPECT_FALSE(qm::is_excluded("/lib/build/a.o", "/", {"/build/*"}));
}

using Scanner = qm::testing::EngineFixture;

TEST_F(Scanner, FolderFilesComeBeforeSubfoldersAndHiddenFilesCount) {
    // GIVEN files at three depths, hidden ones included
    write_file("sub/deeper/c.txt", "ccc");
    write_file("sub/b.txt", "bb");
    write_file("a.txt", "a");
    write_file(".profile", "p");
    write_file("sub2/d.txt");
    write_file("sub/.hidden/e");
    set_mtime(source_root + "/a.txt", 1700000000.123456789);

    // WHEN the source is scanned
    auto items = scan_all(source_root);

    // THEN every file comes once and each folder's own files precede its subfolders'
    auto rels = relatives(items);
    EXPECT_EQ(as_set(rels), (std::set<std::string>{"a.txt", ".profile", "sub/b.txt", "sub/deeper/c.txt",
                                                   "sub/.hidden/e", "sub2/d.txt"}));
    ASSERT_EQ(rels.size(), 6u);
    EXPECT_EQ(as_set({rels[0], rels[1]}), (std::set<std::string>{"a.txt", ".profile"}));
    auto pos = [&](const std::string &r) { return std::find(rels.begin(), rels.end(), r) - rels.begin(); };
    EXPECT_LT(pos("sub/b.txt"), pos("sub/deeper/c.txt"));
    EXPECT_LT(pos("sub/b.txt"), pos("sub/.hidden/e"));

    const ScanItem &a = items[static_cast<std::size_t>(pos("a.txt"))];
    EXPECT_EQ(a.path, source_root + "/a.txt");
    EXPECT_EQ(a.size, 1);
    EXPECT_NEAR(a.mtime, 1700000000.123456789, 1e-6);
    EXPECT_EQ(qm::to_record(a).dump(), qm::Record({{"path", a.path},
                                                   {"relative_path", "a.txt"},
                                                   {"size", 1},
                                                   {"mtime", a.mtime}})
                                           .dump());
}

TEST_F(Scanner, LinksAndExcludedFolders) {
    // GIVEN a link to a file, a link to a folder, a dangling link, and
    // folders whose content is excluded
    const std::string outside = root + "/outside";
    std::filesystem::create_directories(outside + "/folder");
    std::ofstream(outside + "/target.bin") << "123456";
    std::ofstream(outside + "/folder/inner.txt") << "x";
    set_mtime(outside + "/target.bin", 1600000000.5);
    std::filesystem::create_symlink(outside + "/target.bin", source_root + "/file-link");
    std::filesystem::create_symlink(outside + "/folder", source_root + "/dir-link");
    std::filesystem::create_symlink(outside + "/nowhere", source_root + "/dangling");
    write_file("node_modules/pkg/index.js");
    write_file("build/keep.o");
    write_file("lib/build");

    // WHEN scanned with the pattern "build"
    auto items = scan_all(source_root, defaults_plus({"build"}));

    // THEN the file link counts with its target's status; nothing else does
    ASSERT_EQ(relatives(items), (std::vector<std::string>{"file-link", "build/keep.o"}));
    EXPECT_EQ(items[0].path, source_root + "/file-link");
    EXPECT_EQ(items[0].size, 6);
    EXPECT_DOUBLE_EQ(items[0].mtime, 1600000000.5);
}

TEST_F(Scanner, SourceThatIsNoFolderYieldsNothing) {
    write_file("plain.txt");
    EXPECT_TRUE(scan_all(source_root + "/plain.txt").empty());
    EXPECT_TRUE(scan_all(root + "/does-not-exist").empty());
}

TEST_F(Scanner, NamesThatAreNotUtf8StayByteExact) {
    const std::string odd_dir = "d\xff\xfe";
    const std::string odd_file = "caf\xe9.txt";
    write_file(odd_dir + "/" + odd_file, "abc");
    auto items = scan_all(source_root, defaults_plus({"*.txt\xff"}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].relative_path, odd_dir + "/" + odd_file);
    EXPECT_EQ(items[0].path, source_root + "/" + odd_dir + "/" + odd_file);
    EXPECT_EQ(items[0].size, 3);
}

using qm::test::lines_as_nobody;

TEST_F(Scanner, UnreadableSubfolderIsSkippedAndNamed) {
    // GIVEN a readable file, and a subfolder nobody may list
    write_file("open/a.txt");
    write_file("closed/secret.txt");
    write_file("z.txt");
    for (const std::string &dir : {root, root + "/src", source_root, source_root + "/open"})
        ::chmod(dir.c_str(), 0755);
    ::chmod((source_root + "/open/a.txt").c_str(), 0644);
    ::chmod((source_root + "/z.txt").c_str(), 0644);
    ::chmod((source_root + "/closed").c_str(), 0);

    // WHEN scanned by a user without access to it
    auto lines = lines_as_nobody([&] {
        try {
            std::vector<std::string> out;
            auto scan = qm::scan_source(source_root, defaults_plus({}));
            ScanItem item;
            while (scan.next(item)) out.push_back(item.relative_path);
            for (const auto &f : scan.failures()) out.push_back("failed " + f.relative_path + " | " + f.text);
            return out;
        } catch (const std::exception &e) {
            return std::vector<std::string>{std::string("error: ") + e.what()};
        }
    });

    // THEN the scan goes on without it, and names it with the reason
    EXPECT_EQ(as_set(lines), (std::set<std::string>{"open/a.txt", "z.txt",
                                                    "failed closed | " + source_root + "/closed: Permission denied"}));
}

TEST_F(Scanner, EntryThatCannotBeTestedStopsTheScan) {
    // GIVEN a link into a folder that may not be searched
    const std::string locked = root + "/locked";
    std::filesystem::create_directories(locked);
    std::ofstream(locked + "/target") << "t";
    std::filesystem::create_symlink(locked + "/target", source_root + "/link");
    write_file("plain.txt");
    for (const std::string &dir : {root, root + "/src", source_root}) ::chmod(dir.c_str(), 0755);
    ::chmod(locked.c_str(), 0600);

    // WHEN scanned by a user who cannot follow the link
    auto lines = lines_as_nobody([&] {
        try {
            scan_all(source_root);
            return std::vector<std::string>{"no error"};
        } catch (const qm::SystemError &e) {
            return std::vector<std::string>{e.what()};
        }
    });

    // THEN the walk ends with that error
    EXPECT_EQ(lines, (std::vector<std::string>{source_root + "/link: Permission denied"}));
}

namespace {

// Every item of a walk as one line, and how the walk ended. A slow reader
// (`pause`) lets a walk ahead fill all it may before the reader takes more.
template <class Walk>
std::vector<std::string> walk_lines(Walk &walk, bool pause = false) {
    std::vector<std::string> out;
    try {
        ScanItem item;
        while (walk.next(item)) {
            out.push_back(item.relative_path + " | " + item.path + " | " + std::to_string(item.size) + " | " +
                          std::to_string(item.mtime));
            if (pause && out.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        out.push_back("end");
    } catch (const qm::SystemError &e) {
        out.push_back(std::string("error: ") + e.what());
    }
    return out;
}

std::vector<std::string> walked_ahead(const std::string &root) {
    // A short ring, so the walk wraps around it many times.
    qm::ScanAhead ahead(qm::scan_source(root, defaults_plus({})), 3);
    auto out = walk_lines(ahead, true);
    for (const auto &f : ahead.scan().failures()) out.push_back("failed " + f.text);
    return out;
}

std::vector<std::string> walked_here(const std::string &root) {
    auto scan = qm::scan_source(root, defaults_plus({}));
    auto out = walk_lines(scan);
    for (const auto &f : scan.failures()) out.push_back("failed " + f.text);
    return out;
}

// The walk ahead's lines, then "same" or "different" as against the walk in
// place, both made by a user without rights of its own (uid 65534).
std::vector<std::string> walked_both_as_nobody(const std::string &root) {
    return qm::test::lines_as_nobody([&] {
        auto ahead = walked_ahead(root);
        auto here = walked_here(root);
        ahead.push_back(ahead == here ? "same" : "different");
        return ahead;
    });
}

}  // namespace

TEST_F(Scanner, WalkAheadGivesTheSameFilesInTheSameOrder) {
    // GIVEN more files than the walk keeps ahead of its reader, sizes
    // differing, in folders at two depths, one of them unreadable
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 300; ++f)
            write_file("d" + std::to_string(d) + "/sub/f" + std::to_string(f), std::string(static_cast<std::size_t>(f % 7), 'x'));
    // and one folder larger than the walk reads of a listing at a time
    for (int f = 0; f < 4500; ++f) write_file("wide/w" + std::to_string(f), std::string(static_cast<std::size_t>(f % 11), 'w'));
    write_file("closed/secret.txt");
    for (const std::string &dir : {root, root + "/src", source_root}) ::chmod(dir.c_str(), 0755);
    ::chmod((source_root + "/closed").c_str(), 0);

    // WHEN walked on its own thread and in place, by a user who may not list
    // the closed folder
    auto lines = walked_both_as_nobody(source_root);

    // THEN the reader sees every file, in the walk's order, and the same notes
    ASSERT_GE(lines.size(), 6302u);
    EXPECT_EQ(lines.back(), "same");
    EXPECT_EQ(lines[lines.size() - 2], "failed " + source_root + "/closed: Permission denied");
    EXPECT_EQ(lines[lines.size() - 3], "end");
}

TEST_F(Scanner, WalkAheadStopsWhereTheWalkFailed) {
    // GIVEN many plain files and a link that cannot be followed
    const std::string locked = root + "/locked";
    std::filesystem::create_directories(locked);
    std::ofstream(locked + "/target") << "t";
    for (int f = 0; f < 700; ++f) write_file("f" + std::to_string(f));
    std::filesystem::create_symlink(locked + "/target", source_root + "/link");
    for (const std::string &dir : {root, root + "/src", source_root}) ::chmod(dir.c_str(), 0755);
    ::chmod(locked.c_str(), 0600);

    // WHEN walked ahead, and in place
    auto lines = walked_both_as_nobody(source_root);

    // THEN the files before the link arrive, then the link's error in its place
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "same");
    EXPECT_EQ(lines[lines.size() - 2], "error: " + source_root + "/link: Permission denied");
}

TEST_F(Scanner, WalkAheadLeftEarlyEnds) {
    // GIVEN a walk far longer than the reader wants
    for (int f = 0; f < 3000; ++f) write_file("many/f" + std::to_string(f));
    // WHEN the reader takes a few files and lets go (a cancelled comparison)
    {
        qm::ScanAhead ahead(qm::scan_source(source_root, defaults_plus({})));
        ScanItem item;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ahead.next(item));
    }
    // THEN the walk's thread has ended with it: nothing hangs, nothing is left running
    SUCCEED();
}

namespace {

// Names of a folder in listing order, as any walk of it meets them.
std::vector<std::string> listing_order(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = ::opendir(folder.c_str());
    while (const dirent *e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

TEST_F(Scanner, WalkAheadMeetsEachLinkWhereverItIsListed) {
    // The walk ahead queries the status of a folder's later entries on a
    // second thread: a link there that is dangling or cannot be followed
    // must count exactly as in the walk in place.
    struct Case {
        const char *name;
        bool dangling;  // else its target's folder may not be searched
        const char *ends_with;
    };
    const Case cases[] = {
        {"a dangling link is passed over", true, "same"},
        {"a link that cannot be followed ends the walk there", false, "same"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(source_root);
        std::filesystem::remove_all(root + "/targets");
        // GIVEN a folder of files and links to files, each link into a folder of its own
        for (int f = 0; f < 200; ++f) {
            const std::string target_dir = root + "/targets/t" + std::to_string(f);
            std::filesystem::create_directories(target_dir);
            std::ofstream(target_dir + "/target") << std::string(static_cast<std::size_t>(f % 5), 't');
            ::chmod(target_dir.c_str(), 0755);
            write_file("flat/f" + std::to_string(f), std::string(static_cast<std::size_t>(f % 3), 'x'));
            std::filesystem::create_symlink(target_dir + "/target", source_root + "/flat/l" + std::to_string(f));
        }
        // and, at three quarters of its listing, the one link that is broken
        const std::vector<std::string> order = listing_order(source_root + "/flat");
        auto broken = std::find_if(order.begin() + static_cast<std::ptrdiff_t>(order.size() * 3 / 4), order.end(),
                                   [](const std::string &n) { return n[0] == 'l'; });
        ASSERT_NE(broken, order.end());
        const std::string target_dir = root + "/targets/t" + broken->substr(1);
        if (c.dangling) {
            std::filesystem::remove_all(target_dir);
        } else {
            ::chmod(target_dir.c_str(), 0600);
        }
        for (const std::string &dir : {root, root + "/src", source_root, source_root + "/flat", root + "/targets"})
            ::chmod(dir.c_str(), 0755);

        // WHEN walked ahead, and in place, by a user without rights of its own
        auto lines = walked_both_as_nobody(source_root);

        // THEN both see the same files, in the same order, and end alike
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), c.ends_with);
        if (c.dangling) {
            EXPECT_EQ(lines[lines.size() - 2], "end");
            EXPECT_EQ(lines.size(), 400u - 1 + 2);
        } else {
            EXPECT_EQ(lines[lines.size() - 2],
                      "error: " + source_root + "/flat/" + *broken + ": Permission denied");
        }
    }
}

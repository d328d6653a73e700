// SPDX-License-Identifier: GPL-3.0-or-later
// The Live Browser's work on disk: the sorted, capped listing, the folder it
// creates and the tree it deletes, with links inside and names that are not
// UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/engine/browser_files.h"
#include "support/files.h"

namespace {

namespace stdfs = std::filesystem;

class BrowserFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::make_unique<qm::test::TempFolder>("qm-browser");
        root = folder->path();
        base = root + "/dest";
        victim = root + "/victim";
        stdfs::create_directories(base);
        stdfs::create_directories(victim);
        write(victim + "/keep", "keep");
    }
    void TearDown() override { folder.reset(); }

    static void write(const std::string &path, const std::string &text = "x") { qm::test::write_file(path, text); }
    static std::string read(const std::string &path) { return qm::test::read_file(path); }
    std::vector<std::string> names(std::size_t limit = qm::browser::MAX_ENTRIES) const {
        std::vector<qm::fs::ListedEntry> entries;
        EXPECT_TRUE(qm::browser::list_sorted(base, entries, limit));
        std::vector<std::string> out;
        for (const auto &e : entries) out.push_back(e.name);
        return out;
    }

    std::unique_ptr<qm::test::TempFolder> folder;
    std::string root, base, victim;
};

TEST_F(BrowserFiles, ListsFoldersFirstThenByLowerCasedName) {
    // GIVEN folders, a link to a folder, a dangling link, and files whose
    // order changes when the name is lower-cased, one of them not UTF-8
    stdfs::create_directories(base + "/Zed");
    stdfs::create_directories(base + "/alpha");
    stdfs::create_directory_symlink(victim, base + "/lnk");
    stdfs::create_symlink(root + "/nowhere", base + "/dangling");
    for (const char *name : {"b.txt", "\xc3\x89" "b", "\xc3\xa9" "a", "\xff-raw"}) write(base + "/" + name);
    // WHEN listed, and listed with a cap
    const std::vector<std::string> all = names();
    const std::vector<std::string> capped = names(4);
    // THEN links count by their target, É sorts as é, a foreign byte last
    const std::vector<std::string> expected = {"alpha", "lnk", "Zed", "b.txt", "dangling", "\xc3\xa9" "a",
                                               "\xc3\x89" "b", "\xff-raw"};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(capped, std::vector<std::string>(expected.begin(), expected.begin() + 4));

    std::vector<qm::fs::ListedEntry> none;
    EXPECT_FALSE(qm::browser::list_sorted(root + "/missing", none));
    EXPECT_FALSE(qm::browser::list_sorted(base + "/b.txt", none));
}

TEST_F(BrowserFiles, DeleteNeverFollowsALink) {
    // GIVEN a tree with a foreign name and links to the victim's folder and file
    const std::string tree = base + "/t\xfe";
    stdfs::create_directories(tree + "/deep");
    write(tree + "/deep/\xff");
    stdfs::create_directory_symlink(victim, tree + "/deep/to_folder");
    stdfs::create_symlink(victim + "/keep", tree + "/to_file");
    stdfs::create_directory_symlink(victim, base + "/folder_link");
    stdfs::create_symlink(victim + "/keep", base + "/file_link");
    // WHEN the tree, a link to a folder and a link to a file are deleted
    qm::browser::delete_entry(tree);
    EXPECT_THROW(qm::browser::delete_entry(base + "/folder_link"), qm::AppError);
    qm::browser::delete_entry(base + "/file_link");
    // THEN the tree and the file link are gone, the folder link stays, and
    // nothing of the victim was touched
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(base + "/file_link")));
    EXPECT_TRUE(stdfs::is_symlink(base + "/folder_link"));
    EXPECT_EQ(read(victim + "/keep"), "keep");
}

TEST_F(BrowserFiles, CreatesTheFolderBelowOrBesideTheTarget) {
    stdfs::create_directories(base + "/d");
    write(base + "/d/f.txt");
    struct Case {
        const char *name;
        const char *target;    // below the base
        const char *folder;    // name given
        const char *expected;  // made, below the base
    };
    const Case cases[] = {
        {"folder", "d", "x/y", "d/x/y"},
        {"file: beside it", "d/f.txt", "new", "d/new"},
        {"missing target made too", "not/yet", "n", "not/yet/n"},
        {"foreign name", "d", "\xfe\xff", "d/\xfe\xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string made = qm::browser::create_folder(base + "/" + c.target, c.folder);
        EXPECT_EQ(made, base + "/" + c.expected);
        EXPECT_TRUE(stdfs::is_directory(base + "/" + c.expected));
    }
    // A file in the way is an error naming the path.
    try {
        qm::browser::create_folder(base + "/d", "f.txt");
        ADD_FAILURE() << "a file taken for a folder";
    } catch (const qm::SystemError &e) {
        EXPECT_NE(std::string(e.what()).find(base + "/d/f.txt"), std::string::npos);
    }
}

}  // namespace

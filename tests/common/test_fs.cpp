// SPDX-License-Identifier: GPL-3.0-or-later
// The folder walk below a base: links refused wherever they sit below it,
// even when swapped in between two uses, created folders and their modes,
// partial files, the browser's listing and tree removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace {

namespace stdfs = std::filesystem;
using qm::fs::FolderTree;
using qm::fs::LinkRefused;
using qm::fs::UniqueFd;

class Fs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "qm-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        base = root + "/dest";
        victim = root + "/victim";
        stdfs::create_directories(base);
        stdfs::create_directories(victim);
    }
    void TearDown() override { stdfs::remove_all(root); }

    static void write(const std::string &path, const std::string &text = "x") {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes one file named `name` into the folder descriptor.
    static void put(int folder, const char *name) {
        UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
    }
    bool victim_empty() const { return stdfs::is_empty(victim); }

    std::string root, base, victim;
};

TEST_F(Fs, LinkBelowBaseIsRefusedAndNamed) {
    struct Case {
        const char *name;
        const char *link;    // made below the base, pointing at the victim
        const char *enter;   // folder then entered (with creation)
    };
    const Case cases[] = {
        {"first component", "src", "src/sub"},
        {"deeper component", "src/a/b", "src/a/b/c"},
        {"last component", "src/a", "src/a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GIVEN a link to a folder outside, sitting where the walk passes
        stdfs::remove_all(base);
        stdfs::create_directories(base);
        const std::string link = base + "/" + c.link;
        stdfs::create_directories(stdfs::path(link).parent_path());
        stdfs::create_directory_symlink(victim, link);
        // WHEN the folder is entered with creation
        FolderTree tree(base);
        try {
            put(tree.enter(c.enter, true), "a.txt");
            ADD_FAILURE() << "the link was followed";
        } catch (const LinkRefused &e) {
            // THEN the link is named and nothing reaches the victim
            EXPECT_EQ(e.path, link);
            EXPECT_NE(std::string(e.what()).find(link), std::string::npos);
        }
        EXPECT_TRUE(victim_empty());
    }
}

TEST_F(Fs, BaseMayBeALink) {
    // GIVEN the base itself named through a link (the user's choice)
    const std::string real = root + "/real";
    stdfs::create_directories(real);
    stdfs::create_directory_symlink(real, root + "/via");
    // WHEN folders are made below it
    FolderTree tree(root + "/via");
    put(tree.enter("x/y", true), "f");
    // THEN they land in the link's target
    EXPECT_TRUE(stdfs::exists(real + "/x/y/f"));
}

TEST_F(Fs, LinkSwappedInAfterTheFolderWasEntered) {
    // GIVEN a tree that has entered src/a and src/b
    FolderTree tree(base);
    put(tree.enter("src/a", true), "one");
    tree.enter("src/b", true);
    // WHEN src is swapped for a link to the victim between two files
    stdfs::rename(base + "/src", root + "/moved");
    stdfs::create_directory_symlink(victim, base + "/src");
    // THEN a kept descriptor still leads to the real folder, a fresh walk
    // refuses the link, and the victim receives nothing either way
    put(tree.enter("src/b", true), "two");
    EXPECT_TRUE(stdfs::exists(root + "/moved/b/two"));
    tree.forget();
    EXPECT_THROW(tree.enter("src/c", true), LinkRefused);
    EXPECT_THROW(tree.enter("src/a"), LinkRefused);
    EXPECT_TRUE(victim_empty());
}

TEST_F(Fs, CreatedFoldersGetTheirModeFromTheCallback) {
    // GIVEN a callback that records each created folder and sets its mode
    ::mkdir((base + "/kept").c_str(), 0751);
    std::vector<std::string> made;
    const FolderTree::MadeFn on_made = [&](int fd, std::string_view rel) {
        made.emplace_back(rel);
        ::fchmod(fd, 0710);
    };
    // WHEN a chain below an existing folder is entered twice
    FolderTree tree(base);
    tree.enter("kept/new/deeper", true, on_made);
    tree.enter("kept/new/deeper", true, on_made);
    // THEN only the missing folders were made, once each, with the mode set
    EXPECT_EQ(made, (std::vector<std::string>{"kept/new", "kept/new/deeper"}));
    struct stat st {};
    ASSERT_EQ(::stat((base + "/kept/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    ASSERT_EQ(::stat((base + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(Fs, FindAndCreateOnMissingOrWrongFolders) {
    FolderTree tree(base);
    // A missing folder is not an error for find, but is for enter.
    EXPECT_EQ(tree.find("no/such"), -1);
    EXPECT_FALSE(stdfs::exists(base + "/no"));
    EXPECT_THROW(tree.enter("no/such"), qm::SystemError);
    // A missing base is made only when creating.
    FolderTree absent(root + "/absent/dest");
    EXPECT_EQ(absent.find("x"), -1);
    EXPECT_GE(absent.enter("x", true), 0);
    EXPECT_TRUE(stdfs::is_directory(root + "/absent/dest/x"));
    // A file where a folder belongs, and names that would leave the parent.
    write(base + "/file");
    try {
        tree.enter("file/x", true);
        ADD_FAILURE() << "entered a file";
    } catch (const qm::SystemError &e) {
        EXPECT_EQ(e.err, ENOTDIR);
        EXPECT_NE(std::string(e.what()).find(base + "/file"), std::string::npos);
    }
    EXPECT_THROW(tree.enter("a/../../victim", true), qm::AppError);
    EXPECT_TRUE(victim_empty());
}

TEST_F(Fs, OpenFileBelowRefusesLinks) {
    stdfs::create_directories(base + "/d");
    write(base + "/d/real", "content");
    write(victim + "/secret", "secret");
    stdfs::create_symlink(victim + "/secret", base + "/d/file_link");
    stdfs::create_directory_symlink(victim, base + "/dir_link");
    FolderTree tree(base);
    UniqueFd fd = qm::fs::open_file_below(tree, "d/real");
    char buf[16] = {};
    EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 7);
    EXPECT_THROW(qm::fs::open_file_below(tree, "d/file_link"), LinkRefused);
    EXPECT_THROW(qm::fs::open_file_below(tree, "dir_link/secret"), LinkRefused);
}

TEST_F(Fs, PartialFileIsRemovedUnlessDismissed) {
    UniqueFd dir = qm::fs::open_folder(base);
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "dismissed" : "abandoned");
        {
            qm::fs::PartialGuard guard(dir.get(), ".f.part");
            UniqueFd out = qm::fs::create_partial(dir.get(), ".f.part", base + "/.f.part");
            qm::fs::write_all(out.get(), "new", 3, base + "/.f.part");
            ASSERT_EQ(out.close(), 0);
            if (keep) {
                qm::fs::rename_in_folder(dir.get(), ".f.part", "f", base + "/f");
                guard.dismiss();
            }
        }
        EXPECT_FALSE(stdfs::exists(base + "/.f.part"));
        EXPECT_EQ(stdfs::exists(base + "/f"), keep);
    }
    // A link at the partial's name is never written through.
    stdfs::create_symlink(victim + "/target", base + "/.g.part");
    EXPECT_THROW(qm::fs::create_partial(dir.get(), ".g.part", base + "/.g.part"), qm::SystemError);
    EXPECT_TRUE(victim_empty());
}

TEST_F(Fs, MakeDirs) {
    qm::fs::make_dirs(base + "/a/b/c");
    qm::fs::make_dirs(base + "/a/b/c");  // existing is fine
    EXPECT_TRUE(stdfs::is_directory(base + "/a/b/c"));
    write(base + "/plain");
    try {
        qm::fs::make_dirs(base + "/plain/sub");
        ADD_FAILURE() << "made a folder below a file";
    } catch (const qm::SystemError &e) {
        EXPECT_EQ(e.err, ENOTDIR);
    }
    try {
        qm::fs::make_dirs(base + "/plain");
        ADD_FAILURE() << "a file taken for a folder";
    } catch (const qm::SystemError &e) {
        EXPECT_EQ(e.err, ENOTDIR);
        EXPECT_NE(std::string(e.what()).find(base + "/plain"), std::string::npos);
    }
}

TEST_F(Fs, ListFolder) {
    stdfs::create_directories(base + "/sub");
    write(base + "/f", "abc");
    stdfs::create_symlink(root + "/nowhere", base + "/dangling");
    std::vector<qm::fs::ListedEntry> entries;
    ASSERT_TRUE(qm::fs::list_folder(base, entries));
    std::map<std::string, const qm::fs::ListedEntry *> by_name;
    for (const auto &e : entries) by_name[e.name] = &e;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_TRUE(by_name["sub"]->is_dir);
    EXPECT_EQ(by_name["f"]->st.st_size, 3);
    EXPECT_FALSE(by_name["dangling"]->stat_ok);
    std::vector<qm::fs::ListedEntry> none;
    EXPECT_FALSE(qm::fs::list_folder(root + "/missing", none));
}

TEST_F(Fs, RemovePathNeverFollowsLinks) {
    // GIVEN a tree holding links to the victim's folder and file
    write(victim + "/keep", "keep");
    stdfs::create_directories(base + "/tree/deep");
    write(base + "/tree/deep/f");
    stdfs::create_directory_symlink(victim, base + "/tree/deep/to_folder");
    stdfs::create_symlink(victim + "/keep", base + "/tree/to_file");
    stdfs::create_directory_symlink(victim, base + "/top_link");
    // WHEN the tree is removed, and a link to a folder is named directly
    qm::fs::remove_path(base + "/tree");
    EXPECT_THROW(qm::fs::remove_path(base + "/top_link"), qm::AppError);
    // THEN the tree is gone and the victim is whole
    EXPECT_FALSE(stdfs::exists(base + "/tree"));
    EXPECT_EQ(read(victim + "/keep"), "keep");
    EXPECT_TRUE(stdfs::is_symlink(base + "/top_link"));
    // A missing path is an error naming it.
    try {
        qm::fs::remove_path(base + "/gone");
        ADD_FAILURE();
    } catch (const qm::SystemError &e) {
        EXPECT_EQ(e.err, ENOENT);
    }
}

}  // namespace

namespace {
namespace qm_rename {

int refuse_flag(int, const char *, int, const char *, unsigned int) {
    errno = EINVAL;  // as FUSE answers RENAME_NOREPLACE
    return -1;
}
int fail_io(int, const char *, int, const char *, unsigned int) {
    errno = EIO;
    return -1;
}
int no_links(int, const char *, int, const char *, int) {
    errno = EPERM;  // as exFAT answers a hard link
    return -1;
}

}  // namespace qm_rename

// The no-replace rename on filesystems that lack it (FUSE: EINVAL) and lack
// hard links too (exFAT): it still never replaces, and says why it failed.
TEST_F(Fs, RenameWithoutReplacingKeepsItsPromiseWhereTheFlagIsRefused) {
    struct Case {
        const char *name;
        int (*rename)(int, const char *, int, const char *, unsigned int);
        int (*link)(int, const char *, int, const char *, int);
    };
    const Case cases[] = {
        {"flag supported", ::renameat2, ::linkat},
        {"flag refused, links work", qm_rename::refuse_flag, ::linkat},
        {"flag refused, no links", qm_rename::refuse_flag, qm_rename::no_links},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qm::fs::rename_at2 = c.rename;
        qm::fs::link_at = c.link;
        stdfs::remove_all(base);
        stdfs::create_directories(base);
        UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY));
        write(base + "/.new.part", "new");
        write(base + "/taken", "old");
        // WHEN the name is taken THEN nothing moves
        EXPECT_FALSE(qm::fs::rename_noreplace(dir.get(), ".new.part", "taken", base + "/taken"));
        EXPECT_EQ(read(base + "/taken"), "old");
        EXPECT_TRUE(stdfs::exists(base + "/.new.part"));
        // WHEN it is free THEN the file is there under its name only
        EXPECT_TRUE(qm::fs::rename_noreplace(dir.get(), ".new.part", "free", base + "/free"));
        EXPECT_EQ(read(base + "/free"), "new");
        EXPECT_FALSE(stdfs::exists(base + "/.new.part"));
    }
    // A failure of another kind names the file and the cause.
    qm::fs::rename_at2 = qm_rename::fail_io;
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY));
    write(base + "/.p", "p");
    try {
        qm::fs::rename_noreplace(dir.get(), ".p", "q", base + "/q");
        ADD_FAILURE() << "no error";
    } catch (const qm::SystemError &e) {
        EXPECT_NE(std::string(e.what()).find(base + "/q"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::strerror(EIO)), std::string::npos) << e.what();
    }
    qm::fs::rename_at2 = ::renameat2;
    qm::fs::link_at = ::linkat;
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// What a writing run does to its destination and its catalogue: links below
// the destination, a copy folder that is the source, a destination inside the
// source, two runs at once, owners and modes of copies, folders and archives,
// folders that cannot be read, a catalogue that cannot be written, partial
// files of earlier runs and partial-looking names in a source.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/engine/engine_internal.h"
#include "support/as_nobody.h"
#include "support/engine_fixture.h"

using qm::Record;
using Strings = std::vector<std::string>;
namespace stdfs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const Strings &lines, const std::string &part) {
    for (const auto &l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

Strings texts(const Record &array) {
    Strings out;
    for (const auto &e : array) out.push_back(e.get<std::string>());
    return out;
}

using qm::test::lines_as_nobody;

struct stat status_of(const std::string &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

}  // namespace

class Destination : public qm::testing::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        victim = root + "/victim";
        stdfs::create_directories(victim);
    }
    std::string backup_of(const std::string &relative) const { return destination + "/Documents/" + relative; }
    Record run(const std::string &dest) {
        clear_recorder();
        return engine().run_incremental(set_id, dest, false, source_id);
    }
    Record run() { return run(destination); }
    Record run_zip(const std::string &dest) {
        clear_recorder();
        return engine().run_zip(set_id, dest, source_id);
    }
    bool victim_empty() const { return stdfs::is_empty(victim); }

    std::string victim;
    int hook_calls = 0;
};

TEST_F(Destination, LinksBelowTheDestinationAreNeverFollowed) {
    struct Case {
        const char *name;
        // Puts links in place: before the run, or from the event hook.
        std::function<void()> before;
        std::function<void(const qm::testing::Event &)> during;
        Strings failed;  // files that fail with an error naming a link
    };
    const Case cases[] = {
        {"link made before the run",
         [this] {
             stdfs::create_directories(destination + "/Documents");
             stdfs::create_directory_symlink(victim, destination + "/Documents/a");
         },
         {},
         {"a/1.txt", "a/2.txt"}},
        {"link to a folder swapped in during the run",
         {},
         [this](const qm::testing::Event &e) {
             if (e.name != "file_finished" || e.payload["path"] != source_root + "/top.txt") return;
             stdfs::create_directory_symlink(victim, destination + "/Documents/a");
         },
         {"a/1.txt", "a/2.txt"}},
        {"folder in use replaced by a link during the run",
         {},
         [this](const qm::testing::Event &e) {
             if (e.name != "file_finished" || e.payload["path"].get<std::string>().find("/a/") == std::string::npos)
                 return;
             if (hook_calls++ != 0) return;
             stdfs::rename(destination + "/Documents/a", root + "/moved");
             stdfs::create_directory_symlink(victim, destination + "/Documents/a");
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GIVEN a fresh catalogue state and destination, and files in a/
        stdfs::remove_all(destination);
        stdfs::remove_all(root + "/moved");
        qm::sql::query(qm::sql::connection(*db), "DELETE FROM files");
        write_file("top.txt");
        write_file("a/1.txt", "one");
        write_file("a/2.txt", "two");
        hook_calls = 0;
        if (c.before) c.before();
        on_event = c.during;
        // WHEN the backup runs
        const Record report = run();
        on_event = {};
        // THEN nothing reached the link's target, and each file that would
        // have gone through the link failed alone, naming it
        EXPECT_TRUE(victim_empty());
        EXPECT_EQ(read_file(backup_of("top.txt")), "x");
        Strings errors = texts(report["errors"]);
        EXPECT_EQ(errors.size(), c.failed.size());
        for (const std::string &f : c.failed) {
            EXPECT_TRUE(contains(errors, source_root + "/" + f + ": " + destination + "/Documents/a is a symbolic link"))
                << f;
            EXPECT_TRUE(file_row(f).is_null()) << f;
        }
    }
}

TEST_F(Destination, CopyFolderThatIsTheSourceIsARequestError) {
    // GIVEN a destination whose copy folder is the source itself
    const std::string file = write_file("a.txt", "original");
    const ino_t inode = status_of(file).st_ino;
    // WHEN the backup is asked for, THEN it is refused before anything is written
    try {
        run(root + "/src");
        ADD_FAILURE() << "no error";
    } catch (const qm::RequestError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "the backup of " + source_root + " would be written over " + source_root + " itself");
    }
    EXPECT_EQ(status_of(file).st_ino, inode);
    EXPECT_EQ(read_file(file), "original");
    EXPECT_TRUE(file_rows().empty());
}

TEST_F(Destination, DestinationInsideTheSourceIsLeftOutOfItsScan) {
    write_file("a.txt", "a");
    write_file("sub/b.txt", "b");
    struct Case {
        const char *name;
        std::string dest;
        std::string written;  // the folder the copies go to, inside the source
    };
    const Case cases[] = {
        {"destination below the source", source_root + "/backup", source_root + "/backup"},
        {"destination is the source", source_root, source_root + "/Documents"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qm::sql::query(qm::sql::connection(*db), "DELETE FROM files");
        // WHEN two backups run into a destination inside the source
        run(c.dest);
        const Record second = run(c.dest);
        // THEN the second copies nothing of the first's copies, says so once
        Strings rows;
        for (const auto &r : file_rows()) rows.push_back(r["relative_path"].get<std::string>());
        EXPECT_EQ(rows, (Strings{"a.txt", "sub/b.txt"}));
        EXPECT_EQ(second["files_copied"], 0);
        EXPECT_EQ(second["errors"], Record::array());
        int lines = 0;
        for (const auto &l : logs) lines += l.find("lies inside the source") != std::string::npos;
        EXPECT_EQ(lines, 1);
        EXPECT_TRUE(stdfs::exists(c.written + "/Documents/sub/b.txt") || stdfs::exists(c.written + "/sub/b.txt"));
        stdfs::remove_all(c.written);
    }
}

TEST_F(Destination, ZipIntoTheSourceLeavesItsArchivesOut) {
    write_file("a.txt", std::string(1000, 'a'));
    const std::string dest = source_root + "/snapshots";
    const Record first = run_zip(dest);
    ASSERT_EQ(first["files_added"], 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new stamp
    const Record second = run_zip(dest);
    EXPECT_EQ(second["files_added"], 1);
    EXPECT_TRUE(contains(logs, "lies inside the source"));
}

TEST_F(Destination, SecondRunIntoTheSameFolderIsRefusedWhileTheFirstWrites) {
    write_file("a.bin", std::string(9 * 1024 * 1024, 'a'));
    write_file("b.txt", "b");
    struct Case {
        const char *name;
        std::function<Record(qm::BackupEngine &)> op;
        std::string folder;  // named in the refusal
    };
    const Case cases[] = {
        {"incremental", [&](qm::BackupEngine &e) { return e.run_incremental(set_id, destination, false, source_id); },
         destination + "/Documents"},
        {"zip", [&](qm::BackupEngine &e) { return e.run_zip(set_id, destination, source_id); }, destination},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(destination);
        qm::sql::query(qm::sql::connection(*db), "DELETE FROM files");
        // GIVEN a second run, on its own connection, started while the first
        // copies its first chunk
        std::string refusal;
        bool tried = false;
        qm::DatabaseManager other(root + "/data/quillmere.db");
        on_event = [&](const qm::testing::Event &e) {
            if (e.name != "file_progress" || tried) return;
            tried = true;
            qm::BackupEngine second(other);
            try {
                c.op(second);
            } catch (const qm::RequestError &error) {
                refusal = error.what();
            }
        };
        // WHEN the first runs
        auto first = engine();
        const Record report = c.op(first);
        on_event = {};
        // THEN the second was refused naming the folder, the first completed
        ASSERT_TRUE(tried);
        EXPECT_NE(refusal.find(c.folder), std::string::npos) << refusal;
        EXPECT_EQ(report["errors"], Record::array());
        EXPECT_EQ(report["cancelled"], false);
    }
}

TEST_F(Destination, CatalogueWriteLockIsTakenBeforeTheFirstCopy) {
    // GIVEN another connection holding the catalogue's write lock
    write_file("a.txt");
    qm::DatabaseManager other(root + "/data/quillmere.db");
    qm::sql::Transaction holder(qm::sql::connection(other), true);
    sqlite3_busy_timeout(qm::sql::connection(*db), 50);
    // WHEN a backup runs, THEN it fails on the catalogue before copying
    try {
        run();
        ADD_FAILURE() << "no error";
    } catch (const qm::AppError &e) {
        EXPECT_EQ(std::string(e.what()).rfind("the catalogue could not be written: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(stdfs::exists(backup_of("a.txt")));
}

TEST_F(Destination, CatalogueFullStopsTheRunWithNoRecordOfIt) {
    // GIVEN many files with long names and a catalogue that cannot grow
    for (int i = 0; i < 200; ++i) write_file(std::string(150, 'n') + std::to_string(i), "x");
    const auto pages = qm::sql::query(qm::sql::connection(*db), "PRAGMA page_count");
    const std::int64_t now = pages.front()["page_count"].get<std::int64_t>();
    qm::sql::query(qm::sql::connection(*db), "PRAGMA max_page_count = " + std::to_string(now + 3));
    // WHEN the backup runs
    try {
        run();
        ADD_FAILURE() << "no error";
    } catch (const qm::AppError &e) {
        // THEN it stops with the catalogue's reason, and records nothing
        EXPECT_EQ(std::string(e.what()), "the catalogue could not be written: The catalogue " +
                                             std::filesystem::canonical(db->db_path).string() +
                                             " cannot be written: its disk is full (No space left on device; "
                                             "SQLite: database or disk is full)");
    }
    EXPECT_TRUE(file_rows().empty());
    // AND once there is room, the next run records every file
    qm::sql::query(qm::sql::connection(*db), "PRAGMA max_page_count = 1000000");
    const Record next = run();
    EXPECT_EQ(next["errors"], Record::array());
    EXPECT_EQ(file_rows().size(), 200u);
}

TEST_F(Destination, PartialFilesOfEarlierRunsAreRemoved) {
    write_file("sub/a.txt", "a");
    run();
    // GIVEN partial files and archives that stopped runs left behind
    const Strings stale = {backup_of(".a.txt.quillmere-partial"), backup_of("sub/.a.txt.quillmere-partial"),
                           backup_of("sub/.gone.quillmere-partial"),
                           destination + "/.Documents_20200101_000000.quillmere-partial.zip"};
    const Strings kept = {destination + "/.Other_20200101_000000.quillmere-partial.zip",
                          backup_of("sub/.notes")};
    for (const auto &p : stale) std::ofstream(p) << "stale";
    for (const auto &p : kept) std::ofstream(p) << "kept";
    // WHEN a backup and a snapshot run
    run();
    EXPECT_TRUE(contains(logs, "partial file(s) of earlier stopped runs removed"));
    run_zip(destination);
    // THEN the stale ones are gone and nothing else was touched
    for (const auto &p : stale) EXPECT_FALSE(stdfs::exists(p)) << p;
    for (const auto &p : kept) EXPECT_EQ(read_file(p), "kept") << p;
}

TEST_F(Destination, ZipArchiveIsFinishedInItsFolderWhenThePathMoves) {
    // GIVEN a destination that moves away while the archive is written
    write_file("big.bin", std::string(9 * 1024 * 1024, 'b'));
    stdfs::create_directories(destination);
    bool moved = false;
    on_event = [&](const qm::testing::Event &e) {
        if (e.name != "file_progress" || moved) return;
        moved = true;
        stdfs::rename(destination, root + "/moved");
    };
    const Record report = run_zip(destination);
    // THEN the archive got its name in the folder it was begun in, 0600
    ASSERT_TRUE(moved);
    EXPECT_EQ(report["errors"], Record::array());
    Strings names;
    for (const auto &e : stdfs::directory_iterator(root + "/moved")) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(status_of(e.path().string()).st_mode & 07777, 0600u);
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("Documents_", 0), 0u);
}

TEST_F(Destination, PartialLikeNamesInTheSourceAreNeverBackedUp) {
    // GIVEN a source holding a file and one named like its partial file
    write_file("a", "data");
    write_file(".a.quillmere-partial", "user's");
    // WHEN two backups run
    run();
    const Record second = run();
    // THEN the real file's copy stays, the other is left out with a line
    EXPECT_EQ(read_file(backup_of("a")), "data");
    EXPECT_EQ(second["errors"], Record::array());
    EXPECT_TRUE(file_row(".a.quillmere-partial").is_null());
    EXPECT_TRUE(contains(logs, "SKIP 1 file(s) named like unfinished copies"));
}

TEST_F(Destination, OwnersAndModesOfCopiesFoldersAndArchivesAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    // GIVEN a user's set-user-ID program in a folder only that user may enter
    const std::string tool = write_file("private/tool", "#!/bin/sh\n");
    ::chown(tool.c_str(), 65534, 65534);
    ::chmod(tool.c_str(), 04755);
    ::chown((source_root + "/private").c_str(), 65534, 65534);
    ::chmod((source_root + "/private").c_str(), 0700);
    ::chmod(source_root.c_str(), 0511);
    // WHEN root backs it up, and takes a snapshot
    run();
    const Record zip = run_zip(destination);
    // THEN the copy keeps its owner and with it the set-user-ID bit; the
    // folders get the source folders' bits and owner (owner's rwx kept); the
    // archive is owner-only
    const struct stat copy = status_of(backup_of("private/tool"));
    EXPECT_EQ(copy.st_uid, 65534u);
    EXPECT_EQ(copy.st_gid, 65534u);
    EXPECT_EQ(copy.st_mode & 07777, 04755u);
    const struct stat folder = status_of(backup_of("private"));
    EXPECT_EQ(folder.st_uid, 65534u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(status_of(destination + "/Documents").st_mode & 07777, 0711u);
    ASSERT_EQ(zip["archives"].size(), 1u);
    EXPECT_EQ(status_of(zip["archives"][0]["zip_path"].get<std::string>()).st_mode & 07777, 0600u);
}

TEST_F(Destination, UnprivilegedRunDropsForeignSetIdBitsAndReportsUnreadableFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    // GIVEN a tree the unprivileged user owns, with root's set-user-ID
    // program in it, and two folders whose modes change between runs
    const std::string base = root + "/user";
    const std::string src = base + "/Docs";
    stdfs::create_directories(src + "/closed");
    stdfs::create_directories(src + "/noenter");
    std::ofstream(src + "/own") << "own";
    std::ofstream(src + "/rootsuid") << "root";
    std::ofstream(src + "/closed/b.txt") << "b";
    std::ofstream(src + "/noenter/c.txt") << "c";
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
        ::lchown(it->path().c_str(), 65534, 65534);
    ::chown(root.c_str(), 65534, 65534);
    ::chown((src + "/rootsuid").c_str(), 0, 0);
    ::chmod((src + "/rootsuid").c_str(), 04755);
    ::chmod((src + "/own").c_str(), 04755);

    const Strings lines = lines_as_nobody([&]() -> Strings {
        qm::DatabaseManager db(base + "/data/q.db");
        const std::int64_t set = db.create_backup_set("S");
        db.add_source(set, src);
        const std::int64_t source = db.sources(set).front()["id"].get<std::int64_t>();
        qm::BackupEngine engine(db);
        Strings out;
        const Record first = engine.run_incremental(set, base + "/dest", false, source);
        out.push_back("first errors " + first["errors"].dump());
        struct stat st {};
        ::stat((base + "/dest/Docs/rootsuid").c_str(), &st);
        out.push_back("rootsuid " + std::to_string(st.st_mode & 07777));
        ::stat((base + "/dest/Docs/own").c_str(), &st);
        out.push_back("own " + std::to_string(st.st_mode & 07777));
        ::chmod((src + "/closed").c_str(), 0);
        const Record second = engine.run_incremental(set, base + "/dest", false, source);
        out.push_back("second errors " + second["errors"].dump());
        for (const Record &r : qm::sql::query(qm::sql::connection(db), "SELECT relative_path, status FROM files ORDER BY 1"))
            out.push_back(r["relative_path"].get<std::string>() + " " + r["status"].get<std::string>());
        ::chmod((src + "/closed").c_str(), 0755);
        ::chmod((src + "/noenter").c_str(), 0644);
        try {
            engine.run_incremental(set, base + "/dest", false, source);
            out.push_back("third ran");
        } catch (const std::exception &e) {
            out.push_back(std::string("third threw ") + e.what());
        }
        ::chmod((src + "/noenter").c_str(), 0755);
        return out;
    });
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "first errors []");
    EXPECT_EQ(lines[1], "rootsuid " + std::to_string(0755));  // root's bit is not given to another user
    EXPECT_EQ(lines[2], "own " + std::to_string(04755));       // the user's own is kept
    EXPECT_EQ(lines[3], "second errors [\"" + src + "/closed: Permission denied\"]");
    EXPECT_EQ(lines[4], "closed/b.txt BACKED_UP") << "a record below an unreadable folder is not missing";
    EXPECT_EQ(lines[5], "noenter/c.txt UNCHANGED");
    EXPECT_EQ(lines[8], "third threw " + src + "/noenter/c.txt: Permission denied");
}

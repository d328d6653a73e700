// SPDX-License-Identifier: GPL-3.0-or-later
// A run after an interrupted one: copies the interrupted run completed at
// their final names are taken as done when they match their source exactly;
// anything that differs is copied again.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "database/sqlite.h"
#include "support/engine_fixture.h"

using qm::Record;
namespace sfs = std::filesystem;

namespace {

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

class Resume : public qm::testing::EngineFixture {
protected:
    std::string copy_of(const std::string &rel) const { return destination + "/Documents/" + rel; }

    Record backup() {
        clear_recorder();
        return engine().run_incremental(set_id, destination, false, source_id);
    }

    // A first backup after a baseline whose commit never happened (the
    // process was killed): its copies stand at their final names, the
    // catalogue is as the baseline left it.
    void interrupted_first_backup(const std::vector<std::string> &files) {
        int n = 0;
        for (const auto &rel : files) {
            set_mtime(write_file(rel, "content of " + rel), 1600000000.123456789 + n++);
        }
        engine().generate_baseline(set_id, source_id);
        ASSERT_EQ(backup()["files_copied"], static_cast<int>(files.size()));
        lose_last_commit();
    }

    // The catalogue as it stood before the last run: what a kill of that run leaves.
    void lose_last_commit() {
        qm::sql::Statement(qm::sql::connection(*db), "UPDATE files SET status = 'BASELINE', last_backup = NULL").run();
        qm::sql::Statement(qm::sql::connection(*db), "DELETE FROM backup_runs").run();
    }

    // Rewritten after the interruption with the same size, a second later:
    // only the modification time tells its stale copy apart.
    void change_keeping_size(const std::string &rel) {
        const std::string path = source_root + "/" + rel;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::string content = qm::testing::read_all(path);
        content[0] = content[0] == 'X' ? 'Y' : 'X';
        write_file(rel, content);
        set_mtime(path, static_cast<double>(st.st_mtim.tv_sec) + 1.0);
    }

    std::set<std::string> paths_of(const std::string &event) const {
        std::set<std::string> out;
        for (const Record &p : events_named(event)) out.insert(p["path"].get<std::string>());
        return out;
    }

    void expect_all_backed_up() const {
        for (const Record &row : file_rows()) {
            SCOPED_TRACE(row["relative_path"].get<std::string>());
            EXPECT_EQ(row["status"], "BACKED_UP");
            EXPECT_FALSE(row["last_backup"].is_null());
        }
    }

    void expect_copies_equal_sources(const std::vector<std::string> &files) const {
        for (const auto &rel : files)
            EXPECT_EQ(qm::testing::read_all(copy_of(rel)), qm::testing::read_all(source_root + "/" + rel)) << rel;
    }
};

TEST_F(Resume, CompleteCopiesAreTakenAsDoneAndAChangedSourceIsCopiedAgain) {
    // GIVEN a killed first backup, one source changed since (same size, later time),
    // and a partial file the kill left behind
    const std::vector<std::string> files = {"a.txt", "sub/b.txt", "sub/deep/c.txt", "changed.txt", "late.txt"};
    interrupted_first_backup(files);
    change_keeping_size("changed.txt");
    sfs::remove(copy_of("late.txt"));  // never reached by the killed run
    std::ofstream(copy_of("sub/.late.txt.quillmere-partial")) << "half";
    const ino_t a_inode = inode_of(copy_of("a.txt"));

    // WHEN the next run starts
    Record report = backup();

    // THEN the three whole copies are taken as they are, the other two copied
    EXPECT_EQ(report["files_copied"], 2);
    EXPECT_EQ(report["files_initial"], 1);  // late.txt; changed.txt is modified now
    EXPECT_EQ(report["files_in_place"], 3);
    EXPECT_EQ(report["bytes_in_place"], 16 + 20 + 25);
    EXPECT_EQ(report["bytes_planned"], report["bytes_copied"]);
    EXPECT_EQ(report["errors"], Record::array());
    EXPECT_EQ(inode_of(copy_of("a.txt")), a_inode);  // not written again
    expect_copies_equal_sources(files);
    expect_all_backed_up();
    EXPECT_FALSE(sfs::exists(copy_of("sub/.late.txt.quillmere-partial")));

    // ... the events say which were found and which copied, and the plan counts only the copies
    const std::set<std::string> found = {source_root + "/a.txt", source_root + "/sub/b.txt",
                                         source_root + "/sub/deep/c.txt"};
    EXPECT_EQ(paths_of("file_in_place"), found);
    EXPECT_EQ(paths_of("file_started"), (std::set<std::string>{source_root + "/changed.txt",
                                                                source_root + "/late.txt"}));
    EXPECT_EQ(events_named("plan").at(0)["files_total"], 2);
    for (const Record &p : events_named("file_in_place")) {
        const std::string path = p["path"];
        EXPECT_EQ(p.dump(), Record({{"path", path},
                                    {"destination", copy_of(path.substr(source_root.size() + 1))},
                                    {"size", sfs::file_size(path)}})
                                .dump());
    }
    EXPECT_EQ(events_named("overall").size(), 2u);

    // ... and the console tells them apart
    EXPECT_NE(std::find(logs.begin(), logs.end(), "FOUND [INITIAL] " + source_root + "/a.txt -> " + copy_of("a.txt")),
              logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "COPY [MODIFIED] " + source_root + "/changed.txt -> " + copy_of("changed.txt")),
              logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "RESUME 3 file(s), " + report["bytes_in_place"].dump() + " bytes, found complete in " +
                            destination + "/Documents from an interrupted run; not copied again"),
              logs.end());

    // ... and the next run finds nothing to do
    Record third = backup();
    EXPECT_EQ(third["files_copied"], 0);
    EXPECT_FALSE(third.contains("files_in_place"));
}

TEST_F(Resume, ACopyThatDiffersInAnyWayIsCopiedAgain) {
    struct Case {
        const char *name;
        void (*spoil)(const std::string &copy, const std::string &source);
        bool fails;  // the copy cannot be put in place: the file is a per-file error
    };
    const Case cases[] = {
        {"time one microsecond later",
         [](const std::string &copy, const std::string &) {
             struct stat st {};
             ::stat(copy.c_str(), &st);
             const struct timespec t[2] = {st.st_atim, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec + 1000}};
             ::utimensat(AT_FDCWD, copy.c_str(), t, 0);
         },
         false},
        {"time one nanosecond earlier",
         [](const std::string &copy, const std::string &) {
             struct stat st {};
             ::stat(copy.c_str(), &st);
             const struct timespec t[2] = {st.st_atim, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec - 1}};
             ::utimensat(AT_FDCWD, copy.c_str(), t, 0);
         },
         false},
        {"source grew since, its time kept",
         [](const std::string &, const std::string &source) {
             struct stat st {};
             ::stat(source.c_str(), &st);
             std::ofstream(source, std::ios::app) << "more";
             const struct timespec t[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, source.c_str(), t, 0);
         },
         false},
        {"copy cut short, its time kept",
         [](const std::string &copy, const std::string &) {
             struct stat st {};
             ::stat(copy.c_str(), &st);
             ::truncate(copy.c_str(), 3);
             const struct timespec t[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, copy.c_str(), t, 0);
         },
         false},
        {"other permission bits", [](const std::string &copy, const std::string &) { ::chmod(copy.c_str(), 0600); },
         false},
        {"a link to the source itself",
         [](const std::string &copy, const std::string &source) {
             sfs::remove(copy);
             sfs::create_symlink(source, copy);
         },
         false},
        {"a folder",
         [](const std::string &copy, const std::string &) {
             sfs::remove(copy);
             sfs::create_directories(copy + "/inside");
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sfs::remove_all(destination);
        sfs::remove_all(source_root);
        qm::sql::Statement(qm::sql::connection(*db), "DELETE FROM files").run();
        // GIVEN a killed first backup whose copy of f.txt was then spoilt, beside a good one
        interrupted_first_backup({"f.txt", "good.txt"});
        const std::string source = source_root + "/f.txt";
        ::chmod(source.c_str(), 0640);
        ::chmod(copy_of("f.txt").c_str(), 0640);
        c.spoil(copy_of("f.txt"), source);

        // WHEN the next run starts
        Record report = backup();

        // THEN only the good copy is taken as it is
        EXPECT_EQ(report["files_in_place"], 1);
        EXPECT_EQ(paths_of("file_in_place"), std::set<std::string>{source_root + "/good.txt"});
        EXPECT_EQ(paths_of("file_started"), std::set<std::string>{source});
        if (c.fails) {
            EXPECT_EQ(report["files_copied"], 0);
            ASSERT_EQ(report["errors"].size(), 1u);
            EXPECT_EQ(report["errors"][0].get<std::string>().rfind(source + ": ", 0), 0u);
            EXPECT_TRUE(sfs::is_directory(copy_of("f.txt/inside")));
            EXPECT_EQ(file_row("f.txt")["status"], "UNCHANGED");
            EXPECT_TRUE(file_row("f.txt")["last_backup"].is_null());
        } else {
            EXPECT_EQ(report["files_copied"], 1);
            EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(copy_of("f.txt"))));
            expect_copies_equal_sources({"f.txt"});
            struct stat a {}, b {};
            ::stat(source.c_str(), &a);
            ::lstat(copy_of("f.txt").c_str(), &b);
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
            EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
            expect_all_backed_up();
        }
    }
}

TEST_F(Resume, ASecondInterruptionLosesNothingAlreadyInPlace) {
    // GIVEN a killed first backup of six files, one changed since
    const std::vector<std::string> files = {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt", "6.txt"};
    interrupted_first_backup(files);
    for (const char *rel : {"4.txt", "5.txt", "6.txt"}) sfs::remove(copy_of(rel));
    change_keeping_size("2.txt");

    // WHEN the resumed run is itself stopped after its first copy
    int copies = 0;
    on_event = [&](const qm::testing::Event &e) {
        if (e.name == "file_finished") ++copies;
    };
    cancel_when = [&] { return copies >= 1; };
    Record second = backup();
    EXPECT_EQ(second["cancelled"], true);
    EXPECT_EQ(second["files_in_place"], 2);
    EXPECT_EQ(second["files_copied"], 1);
    // ... and the run after it killed before its commit
    on_event = nullptr;
    cancel_when = nullptr;
    Record third = backup();
    lose_last_commit();

    // THEN the final run takes every copy the two runs completed, and copies nothing
    Record last = backup();
    EXPECT_FALSE(third.contains("files_in_place"));  // recorded by the stopped run
    EXPECT_EQ(third["files_copied"], 3);
    EXPECT_EQ(last["files_in_place"], 6);
    EXPECT_EQ(last["files_copied"], 0);
    EXPECT_EQ(last["errors"], Record::array());
    expect_copies_equal_sources(files);
    expect_all_backed_up();
    EXPECT_EQ(file_rows().size(), files.size());
}

TEST_F(Resume, NoVersionIsKeptOfACopyFoundInPlace) {
    // GIVEN a set that keeps versions, backed up, then a file changed and a
    // run killed after it had kept the old copy and put the new one in place
    db->set_setting("versions.set_" + std::to_string(set_id), "30");
    interrupted_first_backup({"a.txt", "b.txt"});
    Record first = backup();
    ASSERT_EQ(first["files_in_place"], 2);
    change_keeping_size("a.txt");
    change_keeping_size("b.txt");
    Record killed = backup();
    ASSERT_EQ(killed["files_copied"], 2);
    const auto versions_named = [&](const std::string &name) {
        int n = 0;
        for (const auto &p : qm::testing::tree(destination + "/.quillmere-versions"))
            if (sfs::path(p).filename() == name) ++n;
        return n;
    };
    ASSERT_EQ(versions_named("a.txt"), 1);
    ASSERT_EQ(versions_named("b.txt"), 1);
    // The records as they stood before that run, whose commit was lost; and b changed once more since.
    qm::sql::Statement(qm::sql::connection(*db), "UPDATE files SET mtime = mtime - 1").run();
    change_keeping_size("b.txt");
    ::sleep(1);  // versions of the next run go below a stamp of their own

    // WHEN the next run finds a's new copy in place
    Record report = backup();

    // THEN a keeps no second version; b's stale copy is kept and replaced
    EXPECT_EQ(report["files_in_place"], 1);
    EXPECT_EQ(report["files_copied"], 1);
    EXPECT_EQ(versions_named("a.txt"), 1);
    EXPECT_EQ(versions_named("b.txt"), 2);
    expect_copies_equal_sources({"a.txt", "b.txt"});
}

// SPDX-License-Identifier: GPL-3.0-or-later
// Incremental backup: copy reasons, run phase, record states, report
// layouts, events, atomic copies, metadata, cancellation and naming.
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/partial_file.h"
#include "core/engine/engine_internal.h"
#include "core/scan/hashing.h"
#include "core/scan/scanner.h"
#include "support/engine_fixture.h"

using qm::Record;
using Strings = std::vector<std::string>;

namespace {

std::vector<std::string> keys_of(const Record &r) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const Strings FULL_REPORT_KEYS = {"schema",          "mode",          "phase",          "backup_set",
                                  "destination",     "started_at",    "ended_at",       "cancelled",
                                  "files_scanned",   "files_new",     "files_modified", "files_unchanged",
                                  "files_missing",   "files_initial", "files_recovered", "files_copied",
                                  "bytes_copied",    "bytes_planned", "errors"};

}  // namespace

class Incremental : public qm::testing::EngineFixture {
protected:
    std::string backup_of(const std::string &relative) const { return destination + "/Documents/" + relative; }

    Record run(bool verify = false) {
        clear_recorder();
        return engine().run_incremental(set_id, destination + "//", verify, source_id);
    }

    // Files under the destination whose name marks them as partial.
    Strings partial_files() const {
        Strings found;
        if (!std::filesystem::exists(destination)) return found;
        for (const auto &e : std::filesystem::recursive_directory_iterator(destination))
            if (e.path().filename().string().find(".quillmere-partial") != std::string::npos)
                found.push_back(e.path().string());
        return found;
    }

    std::set<std::string> statuses() const {
        std::set<std::string> out;
        for (const auto &r : file_rows())
            out.insert(r["relative_path"].get<std::string>() + "=" + r["status"].get<std::string>());
        return out;
    }
};

TEST_F(Incremental, FirstRunAfterBaselineCopiesEverythingAsInitial) {
    // GIVEN an indexed source with a nested file and an empty one
    write_file("a.txt", "alpha");
    write_file("sub/b.txt", "beta!");
    write_file("empty.dat", "");
    engine().generate_baseline(set_id, source_id);

    // WHEN the first backup runs
    Record report = run();

    // THEN the full report, key by key
    EXPECT_EQ(keys_of(report), FULL_REPORT_KEYS);
    EXPECT_EQ(report["schema"], "quillmere.report/1");
    EXPECT_EQ(report["mode"], "incremental");
    EXPECT_EQ(report["phase"], "initial");
    EXPECT_EQ(report["backup_set"], "Test Set");
    EXPECT_EQ(report["destination"], destination);
    EXPECT_EQ(report["started_at"].get<std::string>().size(), 25u);
    EXPECT_EQ(report["ended_at"].get<std::string>().size(), 25u);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ(report["files_scanned"], 3);
    EXPECT_EQ(report["files_new"], 0);
    EXPECT_EQ(report["files_modified"], 0);
    EXPECT_EQ(report["files_unchanged"], 3);
    EXPECT_EQ(report["files_missing"], 0);
    EXPECT_EQ(report["files_initial"], 3);
    EXPECT_EQ(report["files_recovered"], 0);
    EXPECT_EQ(report["files_copied"], 3);
    EXPECT_EQ(report["bytes_copied"], 10);
    EXPECT_EQ(report["bytes_planned"], 10);
    EXPECT_EQ(report["errors"], Record::array());

    // ... the copies and their records
    EXPECT_EQ(read_file(backup_of("a.txt")), "alpha");
    EXPECT_EQ(read_file(backup_of("sub/b.txt")), "beta!");
    EXPECT_TRUE(std::filesystem::exists(backup_of("empty.dat")));
    for (const auto &row : file_rows()) {
        EXPECT_EQ(row["status"], "BACKED_UP");
        EXPECT_EQ(row["last_seen"], row["last_backup"]);
        EXPECT_TRUE(row["sha256"].is_null());
    }
    // ... one log line per copy
    ASSERT_EQ(logs.size(), 3u);
    for (const auto &line : logs) EXPECT_EQ(line.rfind("COPY [INITIAL] " + source_root + "/", 0), 0u) << line;
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "COPY [INITIAL] " + source_root + "/sub/b.txt -> " + backup_of("sub/b.txt")),
              logs.end());

    // ... and the events: comparison, plan, copying; an empty file has no progress
    Strings names = event_names();
    Strings head(names.begin(), names.begin() + 6);
    EXPECT_EQ(head, (Strings{"phase", "phase", "compare_summary", "plan", "phase", "file_started"}));
    EXPECT_EQ(events[0].payload["phase"], "SCANNING / COMPARING");
    EXPECT_EQ(events[1].payload["phase"], "COMPARING");
    EXPECT_EQ(events[3].payload.dump(),
              R"({"files_total":3,"files_done":0,"bytes_total":10,"bytes_done":0,"phase":"initial"})");
    EXPECT_EQ(events[4].payload["phase"], "COPYING");
    std::int64_t done = 0;
    for (std::size_t i = 5; i < events.size();) {
        const Record started = events[i].payload;
        const bool empty = started["size"] == 0;
        SCOPED_TRACE(started["path"].get<std::string>());
        ASSERT_EQ(events[i].name, "file_started");
        EXPECT_EQ(keys_of(started), (Strings{"path", "destination", "size"}));
        ++i;
        if (!empty) {
            ASSERT_EQ(events[i].name, "file_progress");
            const Record &p = events[i].payload;
            EXPECT_EQ(keys_of(p), (Strings{"path", "copied", "total", "rate", "overall_bytes", "overall_total",
                                           "files_done", "files_total"}));
            EXPECT_EQ(p["copied"], 5);
            EXPECT_EQ(p["total"], 5);
            EXPECT_TRUE(p["rate"].is_number_float());
            EXPECT_EQ(p["files_done"], done);
            EXPECT_EQ(p["overall_total"], 10);
            ++i;
        }
        ASSERT_EQ(events[i].name, "file_finished");
        EXPECT_EQ(events[i].payload.dump(), started.dump());
        ++i;
        ASSERT_EQ(events[i].name, "overall");
        EXPECT_EQ(keys_of(events[i].payload), (Strings{"files_done", "files_total", "bytes_done", "bytes_total", "rate"}));
        EXPECT_EQ(events[i].payload["files_done"], ++done);
        ++i;
    }
    EXPECT_EQ(done, 3);
}

TEST_F(Incremental, ReasonsPhasesAndRecordStatesOverSeveralRuns) {
    write_file("keep.txt", "same");
    write_file("change.txt", "v1");
    write_file("drop.txt", "bye");
    run();  // no baseline: everything is new, the phase still "initial"
    EXPECT_EQ(statuses(), (std::set<std::string>{"keep.txt=BACKED_UP", "change.txt=BACKED_UP", "drop.txt=BACKED_UP"}));

    // Nothing changed: no copy, all UNCHANGED, phase incremental
    const Record before = file_row("drop.txt");
    Record quiet = run();
    EXPECT_EQ(quiet["phase"], "incremental");
    EXPECT_EQ(quiet["files_copied"], 0);
    EXPECT_EQ(quiet["files_unchanged"], 3);
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(events_named("plan")[0]["phase"], "incremental");
    EXPECT_EQ(statuses(), (std::set<std::string>{"keep.txt=UNCHANGED", "change.txt=UNCHANGED", "drop.txt=UNCHANGED"}));
    EXPECT_EQ(file_row("drop.txt")["last_backup"], before["last_backup"]);

    // New, modified, missing: new copies first, then modified ones
    write_file("change.txt", "version 2");
    write_file("zz-new.txt", "n");
    std::filesystem::remove(source_root + "/drop.txt");
    const Record dropped = file_row("drop.txt");
    Record mixed = run();
    EXPECT_EQ(logs, (Strings{"COPY [NEW] " + source_root + "/zz-new.txt -> " + backup_of("zz-new.txt"),
                             "COPY [MODIFIED] " + source_root + "/change.txt -> " + backup_of("change.txt")}));
    EXPECT_EQ(mixed["files_scanned"], 4);
    EXPECT_EQ(mixed["files_new"], 1);
    EXPECT_EQ(mixed["files_modified"], 1);
    EXPECT_EQ(mixed["files_missing"], 1);
    EXPECT_EQ(read_file(backup_of("change.txt")), "version 2");
    EXPECT_EQ(file_row("change.txt")["size"], 9);
    EXPECT_EQ(statuses(), (std::set<std::string>{"keep.txt=UNCHANGED", "change.txt=BACKED_UP",
                                                 "drop.txt=MISSING_SOURCE", "zz-new.txt=BACKED_UP"}));
    EXPECT_EQ(file_row("drop.txt")["last_seen"], dropped["last_seen"]);
    EXPECT_TRUE(std::filesystem::exists(backup_of("drop.txt")));  // vanished files keep their copies

    // The destination emptied: every unchanged file comes back as recovered
    std::filesystem::remove_all(destination);
    Record recovered = run();
    EXPECT_EQ(recovered["files_recovered"], 3);
    EXPECT_EQ(recovered["files_copied"], 3);
    EXPECT_EQ(recovered["files_initial"], 0);
    for (const auto &line : logs) EXPECT_EQ(line.rfind("COPY [RECOVERED] ", 0), 0u) << line;
    EXPECT_EQ(read_file(backup_of("keep.txt")), "same");
}

TEST_F(Incremental, VerifyHashStoresDigestAndKeepsItWhenOff) {
    write_file("a.txt", "abc");
    run(true);
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(file_row("a.txt")["sha256"], digest);
    std::filesystem::remove_all(destination);
    run(false);
    EXPECT_EQ(file_row("a.txt")["status"], "BACKED_UP");
    EXPECT_EQ(file_row("a.txt")["sha256"], digest);
}

TEST_F(Incremental, DigestIsOfTheBytesCopiedNotOfAFileReadAgain) {
    // GIVEN a file whose path names other content once its copy is done
    // (same size, so only the content tells)
    const std::string a = write_file("a.txt", "first content");
    write_file("other", "other content");
    on_event = [&](const qm::testing::Event &e) {
        if (e.name == "file_finished" && e.payload["path"] == a)
            std::filesystem::rename(source_root + "/other", a);
    };

    // WHEN backed up with digests
    run(true);

    // THEN the record's digest is that of what the copy holds
    ASSERT_EQ(read_file(backup_of("a.txt")), "first content");
    qm::Sha256 copied;
    copied.update("first content", 13);
    EXPECT_EQ(file_row("a.txt")["sha256"], copied.hex());
}

TEST_F(Incremental, ChangedFileCopiedWithoutDigestDropsTheOldOne) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> change;
    };
    const std::vector<Case> cases = {
        {"grown", [](const std::string &p) { std::ofstream(p, std::ios::app) << " and more"; }},
        {"same size, new time", [](const std::string &p) {
             std::ofstream(p, std::ios::trunc) << "ABCDEFGH";
             set_mtime(p, 1600000000);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // GIVEN a backup with digests, then a change backed up without
        const std::string a = write_file("a.txt", "abcdefgh");
        run(true);
        ASSERT_FALSE(file_row("a.txt")["sha256"].is_null());
        c.change(a);
        run(false);

        // THEN the record keeps no digest of content it no longer stands for,
        // and verify finds the good copy good
        EXPECT_TRUE(file_row("a.txt")["sha256"].is_null()) << file_row("a.txt").dump();
        const Record verified = engine().run_verify(set_id, destination, source_id);
        EXPECT_EQ(verified["files_ok"], 1) << verified.dump(2);
        EXPECT_EQ(verified["files_damaged"], 0);
    }
}

TEST_F(Incremental, FileRewrittenDuringItsCopyFailsAndKeepsThePreviousCopy) {
    // GIVEN a backed-up large file, then a new version of it that is
    // written to again while its copy runs
    const std::string big = write_file("big.bin", std::string(6 << 20, '1'));
    run();
    write_file("big.bin", std::string(6 << 20, '2'));
    set_mtime(big, 1700000000);
    const Record before = file_row("big.bin");
    bool appended = false;
    on_event = [&](const qm::testing::Event &e) {
        if (e.name == "file_progress" && e.payload["path"] == big && !appended) {
            std::ofstream(big, std::ios::app) << "late";
            appended = true;
        }
    };

    // WHEN backed up
    Record report = run();

    // THEN the file is an error on the console and in the report, the
    // previous copy and record stay, and nothing partial is left
    ASSERT_TRUE(appended);
    ASSERT_EQ(report["errors"].size(), 1u) << report.dump(2);
    const std::string error = report["errors"][0];
    EXPECT_EQ(error.rfind(big + ": changed while it was being copied", 0), 0u) << error;
    EXPECT_NE(std::find(logs.begin(), logs.end(), "ERROR " + error), logs.end());
    EXPECT_EQ(report["files_copied"], 0);
    EXPECT_EQ(read_file(backup_of("big.bin")), std::string(6 << 20, '1'));
    EXPECT_EQ(file_row("big.bin")["mtime"], before["mtime"]);
    EXPECT_EQ(file_row("big.bin")["last_backup"], before["last_backup"]);
    EXPECT_TRUE(partial_files().empty());

    // AND the next run copies the settled file
    on_event = nullptr;
    Record next = run();
    EXPECT_EQ(next["files_copied"], 1);
    EXPECT_EQ(read_file(backup_of("big.bin")), read_file(big));
}

TEST_F(Incremental, LeftoverPartialFileIsReplaced) {
    write_file("a.txt", "fresh");
    const std::string partial = destination + "/Documents/.a.txt.quillmere-partial";
    std::filesystem::create_directories(destination + "/Documents");
    std::ofstream(partial) << "stale half copy";

    Record report = run();

    EXPECT_EQ(report["files_copied"], 1);
    EXPECT_EQ(read_file(backup_of("a.txt")), "fresh");
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(Incremental, FileThatVanishesOrGrowsAfterTheScan) {
    // GIVEN files that change between the plan and their copy
    write_file("a-gone.txt", "soon gone");
    write_file("b-grows.txt", "12345");
    write_file("c-ok.txt", "ok");
    on_event = [this](const qm::testing::Event &e) {
        if (e.name != "plan") return;
        std::filesystem::remove(source_root + "/a-gone.txt");
        std::ofstream(source_root + "/b-grows.txt", std::ios::app) << "6789";
    };

    Record report = run();

    // THEN the vanished file is one error and the run goes on
    const std::string gone = source_root + "/a-gone.txt";
    EXPECT_EQ(report["errors"], Record::array({gone + ": No such file or directory"}));
    EXPECT_NE(std::find(logs.begin(), logs.end(), "ERROR " + gone + ": No such file or directory"), logs.end());
    EXPECT_EQ(report["files_copied"], 2);
    EXPECT_TRUE(file_row("a-gone.txt").is_null());
    EXPECT_TRUE(partial_files().empty());
    // ... and the grown file is copied whole but recorded with its scan values
    for (const auto &s : events_named("file_started")) {
        if (s["path"] == source_root + "/b-grows.txt") {
            EXPECT_EQ(s["size"], 9);
        }
    }
    EXPECT_EQ(read_file(backup_of("b-grows.txt")), "123456789");
    EXPECT_EQ(file_row("b-grows.txt")["size"], 5);
    EXPECT_EQ(report["bytes_planned"], 16);
    EXPECT_EQ(events_named("overall").back()["bytes_done"], 11);
}

TEST_F(Incremental, PipePutInPlaceOfAFileFailsThatFileWithoutHanging) {
    write_file("a.txt", "a");
    write_file("b.txt", "b");
    on_event = [this](const qm::testing::Event &e) {
        if (e.name != "plan") return;
        std::filesystem::remove(source_root + "/b.txt");
        ASSERT_EQ(::mkfifo((source_root + "/b.txt").c_str(), 0600), 0);
    };

    Record report = run();

    EXPECT_EQ(report["files_copied"], 1);
    EXPECT_EQ(report["errors"], Record::array({source_root + "/b.txt: not a regular file"}));
    EXPECT_TRUE(partial_files().empty());
}

TEST_F(Incremental, CopyFinishesInItsFolderWhenThePathStopsLeadingThere) {
    // GIVEN a file large enough for several chunks, and a destination folder
    // that moves away while the file is copied (as a drive unmounted lazily)
    write_file("big.bin", std::string(9 * 1024 * 1024, 'b'));
    const std::string moved = root + "/moved-away";
    bool moved_once = false;
    on_event = [&](const qm::testing::Event &e) {
        if (e.name != "file_progress" || moved_once) return;
        moved_once = true;
        std::filesystem::rename(destination, moved);
    };

    // WHEN the backup runs
    Record report = run();

    // THEN the copy was completed and renamed inside the folder it was begun
    // in, and no partial file was left behind anywhere
    EXPECT_EQ(report["errors"], Record::array());
    EXPECT_EQ(read_file(moved + "/Documents/big.bin").size(), 9u * 1024 * 1024);
    for (const auto &e : std::filesystem::recursive_directory_iterator(moved))
        EXPECT_EQ(e.path().filename().string().find(".quillmere-partial"), std::string::npos) << e.path();
}

TEST_F(Incremental, FolderRemovedBetweenTwoOfItsFilesIsMadeAgain) {
    // GIVEN two files of one folder, and a destination folder that is
    // removed as soon as the first of them has been copied into it
    write_file("sub/a.txt", "first");
    write_file("sub/b.txt", "second");
    bool removed = false;
    on_event = [&](const qm::testing::Event &e) {
        if (e.name != "file_finished" || removed) return;
        removed = true;
        std::filesystem::remove_all(destination + "/Documents/sub");
    };

    // WHEN the backup runs
    Record report = run();

    // THEN the second file's folder is made again and the file lands there
    ASSERT_TRUE(removed);
    EXPECT_EQ(report["errors"], Record::array());
    EXPECT_EQ(report["files_copied"], 2);
    const bool a_there = std::filesystem::exists(backup_of("sub/a.txt"));
    const bool b_there = std::filesystem::exists(backup_of("sub/b.txt"));
    EXPECT_NE(a_there, b_there);  // the first copy went with its folder
    EXPECT_EQ(read_file(backup_of(a_there ? "sub/a.txt" : "sub/b.txt")), a_there ? "first" : "second");
}

TEST_F(Incremental, CancelDuringLargeFileKeepsOldCopyAndCompletedWork) {
    // GIVEN a backed-up large file, then changed, plus a new small file
    const std::string big_old(10 * 1024 * 1024, 'o');
    write_file("big.bin", big_old);
    write_file("same.txt", "s");
    run();
    const Record big_record = file_row("big.bin");
    write_file("big.bin", std::string(10 * 1024 * 1024 + 1, 'n'));
    write_file("a-new.txt", "new");
    // Cancel at the read of the big file's second chunk.
    bool big_started = false;
    on_event = [&](const qm::testing::Event &e) {
        if (e.name == "file_progress" && e.payload["path"] == source_root + "/big.bin") big_started = true;
    };
    cancel_when = [&] { return big_started; };

    Record report = run();

    // THEN the full layout, cancelled, no error, no partial file
    EXPECT_EQ(keys_of(report), FULL_REPORT_KEYS);
    EXPECT_EQ(report["cancelled"], true);
    EXPECT_EQ(report["files_copied"], 1);
    EXPECT_EQ(report["errors"], Record::array());
    EXPECT_TRUE(partial_files().empty());
    EXPECT_EQ(read_file(backup_of("big.bin")), big_old);
    EXPECT_EQ(file_row("big.bin").dump(), big_record.dump());
    EXPECT_EQ(statuses(), (std::set<std::string>{"a-new.txt=BACKED_UP", "big.bin=BACKED_UP", "same.txt=UNCHANGED"}));
    EXPECT_EQ(logs.back(), "BACKUP cancellation requested; completed files preserved.");
    for (const auto &line : logs) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
    Strings names = event_names();
    EXPECT_EQ(names.back(), "cancelled");
    EXPECT_EQ(events.back().payload.dump(), R"({"operation":"incremental"})");
    EXPECT_EQ(events_named("file_finished").size(), 1u);
    // The committed records are visible to another connection.
    qm::DatabaseManager other(db->db_path);
    EXPECT_EQ(qm::sql::query(qm::sql::connection(other), "SELECT status FROM files WHERE relative_path = 'same.txt'")[0]["status"],
              "UNCHANGED");
}

TEST_F(Incremental, CancelDuringComparisonGivesShortReportAndWritesNothing) {
    write_file("a.txt");
    engine().generate_baseline(set_id, source_id);
    const auto rows = file_rows();
    cancel_when = [this] { return cancel_polls == 2; };

    Record report = run();

    EXPECT_EQ(report.dump(),
              R"({"schema":"quillmere.report/1","mode":"incremental","cancelled":true,"files_copied":0,"errors":[]})");
    EXPECT_EQ(event_names(), (Strings{"phase", "phase", "cancelled", "compare_summary"}));
    EXPECT_EQ(events[2].payload["operation"], "compare");
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(file_rows(), rows);
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(Incremental, MissingSourceFolderGivesFullReportWithError) {
    std::filesystem::remove_all(source_root);
    Record report = run();
    EXPECT_EQ(keys_of(report), FULL_REPORT_KEYS);
    EXPECT_EQ(report["errors"], Record::array({"Missing source: " + source_root}));
    EXPECT_EQ(report["files_scanned"], 0);
    EXPECT_EQ(report["files_copied"], 0);
    EXPECT_EQ(event_names(), (Strings{"phase", "phase", "compare_summary", "plan", "phase"}));
}

TEST_F(Incremental, MetadataIsPreserved) {
    // GIVEN a file with nanosecond times, all special mode bits and an attribute
    const std::string path = write_file("tool.sh", "#!/bin/sh\n");
    ::chmod(path.c_str(), 07755);
    struct timespec times[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    const bool xattrs = ::setxattr(path.c_str(), "user.qm.note", "hello", 5, 0) == 0;

    run();

    // The times are the source's as they stand after its copy was read.
    struct stat src, dst;
    ASSERT_EQ(::stat(path.c_str(), &src), 0);
    ASSERT_EQ(::stat(backup_of("tool.sh").c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 07777, src.st_mode & 07777);
    EXPECT_EQ(dst.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(dst.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(dst.st_atim.tv_sec, src.st_atim.tv_sec);
    EXPECT_EQ(dst.st_atim.tv_nsec, src.st_atim.tv_nsec);
    if (!xattrs) GTEST_SKIP() << "user attributes unsupported here";
    char value[16] = {};
    EXPECT_EQ(::getxattr(backup_of("tool.sh").c_str(), "user.qm.note", value, sizeof value), 5);
    EXPECT_STREQ(value, "hello");
}

TEST_F(Incremental, OddNamesAreCopiedByteExact) {
    // A name that is not UTF-8, and one too long for the usual partial name.
    const std::string odd = "d\xff/caf\xe9.txt";
    const std::string long_name = std::string(246, 'L') + ".txt";
    write_file(odd, "odd");
    write_file(long_name, "long");
    std::string plain_partial = destination + "/Documents/." + long_name + ".quillmere-partial";
    std::filesystem::create_directories(destination + "/Documents");
    ASSERT_LT(::open(plain_partial.c_str(), O_WRONLY | O_CREAT, 0600), 0);
    ASSERT_EQ(errno, ENAMETOOLONG);

    Record report = run();

    EXPECT_EQ(report["errors"], Record::array());
    EXPECT_EQ(report["files_copied"], 2);
    EXPECT_EQ(read_file(backup_of(odd)), "odd");
    EXPECT_EQ(read_file(backup_of(long_name)), "long");
    EXPECT_EQ(file_row(odd)["status"], "BACKED_UP");
    EXPECT_TRUE(partial_files().empty());
}

TEST(IncrementalNaming, DestinationAndPartialNames) {
    struct Case {
        const char *name;
        std::string destination, source, relative, expected;
    };
    const Case cases[] = {
        {"documented example", "/media/usb/backup", "/home/user/Documents", "taxes/2023.pdf",
         "/media/usb/backup/Documents/taxes/2023.pdf"},
        {"destination in odd form", "/media//usb/./backup/", "/home/user/Documents/", "a", "/media/usb/backup/Documents/a"},
        {"source / goes straight under", "/media/usb/backup", "/", "etc/hosts", "/media/usb/backup/etc/hosts"},
        {"destination /", "/", "/home/user/Documents", "a", "/Documents/a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::BackupEngine::_destination_for(c.destination, Record{{"source_path", c.source}}, c.relative),
                  c.expected);
    }

    EXPECT_EQ(qm::partial_path_for("/m/Documents/taxes/2023.pdf"), "/m/Documents/taxes/.2023.pdf.quillmere-partial");
    const std::string a = qm::partial_path_for("/m/" + std::string(250, 'x') + "a");
    const std::string b = qm::partial_path_for("/m/" + std::string(250, 'x') + "b");
    for (const auto &p : {a, b}) {
        const std::string name = p.substr(3);
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.front(), '.');
        EXPECT_EQ(name.substr(name.size() - 18), ".quillmere-partial");
    }
    EXPECT_NE(a, b);
    EXPECT_EQ(a, qm::partial_path_for("/m/" + std::string(250, 'x') + "a"));
}

// ---- Runs that nobody follows by events (the command line's usual case) ----

namespace {

// The source files of a walk, in the order the comparison lists them.
Strings scan_order(const std::string &root) {
    Strings out;
    auto scan = qm::scan_source(root, Strings(qm::DEFAULT_EXCLUDES.begin(), qm::DEFAULT_EXCLUDES.end()));
    qm::ScanItem item;
    while (scan.next(item)) out.push_back(item.path);
    return out;
}

// The regular files below a folder, as relative paths.
std::set<std::string> files_below(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), folder).string());
    return out;
}

}  // namespace

// Parameter: the flush time from which the copies' flushes are handed to
// threads of their own (zero: every one; a day: never).
class Unfollowed : public Incremental, public ::testing::WithParamInterface<std::chrono::nanoseconds> {
protected:
    // The engine as the command line builds it when nobody reads events.
    Record run_unfollowed() {
        clear_recorder();
        qm::BackupEngine quiet(
            *db, [this](const std::string &line) { logs.push_back(line); }, nullptr,
            [this] { return cancel_when && cancel_when(); });
        quiet.slow_flush = GetParam();
        return quiet.run_incremental(set_id, destination, false, source_id);
    }
};

INSTANTIATE_TEST_SUITE_P(Flushes, Unfollowed,
                         ::testing::Values(std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::hours(24))),
                         [](const ::testing::TestParamInfo<std::chrono::nanoseconds> &info) {
                             return info.param.count() == 0 ? std::string("ByThreads") : std::string("InPlace");
                         });

TEST_P(Unfollowed, CopiesInQueueOrderWithEachFailureInItsPlace) {
    // GIVEN new files in several folders, one of whose copies cannot be put
    // in place (a folder stands at its name in the destination)
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 120; ++f)
            write_file("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "content " + std::to_string(f));
    std::filesystem::create_directories(backup_of("d1/f7.txt/inside"));
    const std::string blocked = source_root + "/d1/f7.txt";

    // WHEN backed up with nobody following the events
    Record report = run_unfollowed();

    // THEN the console tells of every file in queue order, the failure in its place
    Strings expected;
    for (const std::string &path : scan_order(source_root)) {
        const std::string copy = destination + "/Documents" + path.substr(source_root.size());
        expected.push_back(path == blocked ? "ERROR " + blocked : "COPY [NEW] " + path + " -> " + copy);
    }
    Strings told;
    for (const std::string &line : logs) {
        if (line.rfind("COPY ", 0) == 0) told.push_back(line);
        if (line.rfind("ERROR ", 0) == 0) told.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(told, expected);
    // and each copy is whole and recorded, the failed one neither
    EXPECT_EQ(report["files_copied"], 359);
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_EQ(report["errors"][0].get<std::string>().rfind(blocked + ": ", 0), 0u);
    EXPECT_EQ(read_file(backup_of("d2/f119.txt")), "content 119");
    for (const Record &row : file_rows())
        EXPECT_EQ(row["status"], "BACKED_UP") << row["relative_path"];
    EXPECT_EQ(file_rows().size(), 359u);
    EXPECT_TRUE(partial_files().empty());
}

TEST_P(Unfollowed, DigestsOfCopiesMadeOnTheCopyingThreadReachTheirRecords) {
    // GIVEN files of several sizes, one read in more than one chunk
    for (int f = 0; f < 20; ++f) write_file("f" + std::to_string(f), std::string(f * 1000, static_cast<char>('a' + f)));
    write_file("big", std::string(5 << 20, 'b'));

    // WHEN backed up with digests and nobody following the events
    clear_recorder();
    qm::BackupEngine quiet(*db, nullptr, nullptr, nullptr);
    quiet.slow_flush = GetParam();
    Record report = quiet.run_incremental(set_id, destination, true, source_id);

    // THEN every record holds the digest of its copy's content
    ASSERT_EQ(report["files_copied"], 21);
    for (const Record &row : file_rows()) {
        const std::string content = read_file(backup_of(row["relative_path"]));
        qm::Sha256 digest;
        digest.update(content.data(), content.size());
        EXPECT_EQ(row["sha256"], digest.hex()) << row["relative_path"];
    }
}

TEST_P(Unfollowed, CancelledRunRecordsEveryCopyItMade) {
    // GIVEN more files than are copied before a cancellation takes effect
    const std::string content(32 * 1024, 'c');
    for (int f = 0; f < 1500; ++f) write_file("many/f" + std::to_string(f), content);
    // Cancel once the first copy has been told.
    cancel_when = [&] {
        for (const std::string &line : logs)
            if (line.rfind("COPY ", 0) == 0) return true;
        return false;
    };

    // WHEN backed up with nobody following the events
    Record report = run_unfollowed();

    // THEN the run is cancelled, and what lies in the destination is exactly
    // what was told and recorded: whole copies, no partial file
    ASSERT_EQ(report["cancelled"], true);
    std::set<std::string> told, recorded;
    for (const std::string &line : logs)
        if (line.rfind("COPY ", 0) == 0) told.insert(line.substr(line.find("/many/") + 1, line.find(" -> ") - line.find("/many/") - 1));
    for (const Record &row : file_rows())
        if (!row["last_backup"].is_null()) recorded.insert(row["relative_path"].get<std::string>());
    const std::set<std::string> present = files_below(destination + "/Documents");
    EXPECT_EQ(present, told);
    EXPECT_EQ(recorded, told);
    EXPECT_LT(told.size(), 1500u);
    EXPECT_EQ(report["files_copied"], static_cast<std::int64_t>(told.size()));
    for (const std::string &rel : present) EXPECT_EQ(read_file(backup_of(rel)), content) << rel;
    EXPECT_TRUE(partial_files().empty());
}

// SPDX-License-Identifier: GPL-3.0-or-later
// Run history written by the engine: one backup_runs row per operation and
// ending, in the run's own transaction for baselines and backups; the reads
// behind the history list; the stored record read back byte for byte; and
// the free-space warning before copying, on a small tmpfs.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/text_format.h"
#include "core/operations/run_status.h"
#include "database/run_history.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::Record;

class RunHistory : public qm::testing::EngineFixture {
public:
    // For the table of cases below, whose steps take the fixture as an argument.
    using EngineFixture::cancel_when;
    using EngineFixture::db;
    using EngineFixture::engine;
    using EngineFixture::destination;
    using EngineFixture::on_event;
    using EngineFixture::set_id;
    using EngineFixture::source_id;
    using EngineFixture::source_root;

    // A backup whose own history row is gone, for the runs that read a backup.
    void backed_up_without_history() {
        engine().run_incremental(set_id, destination, false, source_id);
        qm::sql::exec(qm::sql::connection(*db), "DELETE FROM backup_runs");
    }

protected:
    std::vector<Record> runs() const {
        return qm::sql::query(qm::sql::connection(*db), "SELECT * FROM backup_runs ORDER BY id");
    }
    Record only_run() const {
        auto rows = runs();
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? Record() : rows.back();
    }
    std::string outcome_of_last() const {
        auto list = qm::run_history(*db, set_id, 1);
        return list.empty() ? std::string("<none>") : list.front().outcome;
    }
};

TEST_F(RunHistory, EveryOperationAndEndingWritesOneRowWithTheResultText) {
    struct Case {
        const char *name;
        std::function<void(RunHistory &)> prepare;
        std::function<Record(RunHistory &, qm::BackupEngine &)> run;
        const char *mode;
        const char *outcome;
    };
    const std::vector<Case> cases = {
        {"complete backup", [](RunHistory &) {},
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_incremental(t.set_id, t.destination, false, t.source_id); },
         "incremental", "complete"},
        {"backup with a file that cannot be put in place",
         // A non-empty folder where the copy belongs: the rename fails, even for root.
         [](RunHistory &t) { fs::create_directories(t.destination + "/Documents/b.txt/inside"); },
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_incremental(t.set_id, t.destination, false, t.source_id); },
         "incremental", "1 error"},
        {"backup cancelled during copying",
         [](RunHistory &t) {
             t.on_event = [&t](const qm::testing::Event &ev) {
                 if (ev.name == "file_finished") t.cancel_when = [] { return true; };
             };
         },
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_incremental(t.set_id, t.destination, false, t.source_id); },
         "incremental", "cancelled"},
        {"backup of a missing source folder", [](RunHistory &t) { fs::remove_all(t.source_root); },
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_incremental(t.set_id, t.destination, false, t.source_id); },
         "incremental", "1 error"},
        {"zip", [](RunHistory &) {},
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_zip(t.set_id, t.destination, t.source_id); }, "zip",
         "complete"},
        {"zip cancelled while collecting", [](RunHistory &t) { t.cancel_when = [] { return true; }; },
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_zip(t.set_id, t.destination, t.source_id); }, "zip",
         "cancelled"},
        {"baseline", [](RunHistory &) {},
         [](RunHistory &t, qm::BackupEngine &e) { return e.generate_baseline(t.set_id, t.source_id); }, "baseline",
         "complete"},
        {"verify", [](RunHistory &t) { t.backed_up_without_history(); },
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_verify(t.set_id, t.destination, t.source_id); },
         "verify", "complete"},
        {"verify of a copy that has gone",
         [](RunHistory &t) {
             t.backed_up_without_history();
             fs::remove(t.destination + "/Documents/a.txt");
         },
         [](RunHistory &t, qm::BackupEngine &e) { return e.run_verify(t.set_id, t.destination, t.source_id); },
         "verify", "1 error"},
        {"restore", [](RunHistory &t) { t.backed_up_without_history(); },
         [](RunHistory &t, qm::BackupEngine &e) {
             return e.run_restore(t.set_id, t.destination, t.source_id, t.destination + "/../restored", {});
         },
         "restore", "complete"},
        {"compare", [](RunHistory &) {},
         [](RunHistory &t, qm::BackupEngine &e) {
             Record full = e.compare(t.set_id, t.source_id);
             // The history keeps the counts, not the entries.
             return Record{{"scanned", 2}, {"new", full["new"].size()}, {"modified", 0}, {"unchanged", 0},
                           {"missing", 0}, {"errors", full["errors"]}, {"cancelled", false}};
         },
         "compare", "complete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cancel_when = nullptr;
        on_event = nullptr;
        write_file("a.txt", "alpha");
        write_file("b.txt", "bravo");
        c.prepare(*this);
        auto e = engine();
        const Record result = c.run(*this, e);

        const Record row = only_run();
        EXPECT_EQ(row["backup_set_id"], set_id);
        EXPECT_EQ(row["mode"], c.mode);
        EXPECT_FALSE(row["started_at"].get<std::string>().empty());
        EXPECT_FALSE(row["ended_at"].is_null());
        EXPECT_EQ(row["report_json"].get<std::string>(), qm::to_json_text(result));
        if (result.contains("errors")) {
            EXPECT_EQ(row["errors"], result["errors"].size());
        }
        EXPECT_EQ(outcome_of_last(), c.outcome);
    }
}

TEST_F(RunHistory, CountsOfABackupGoIntoTheirColumns) {
    // GIVEN a baseline of two files, then one changed and one new file
    write_file("a.txt", "alpha");
    write_file("b.txt", "bravo");
    engine().generate_baseline(set_id, source_id);
    write_file("a.txt", "alpha, changed");
    write_file("c.txt", "charlie");
    // WHEN the backup runs
    const Record report = engine().run_incremental(set_id, destination, false, source_id);
    // THEN its row holds the report's counts and its copied files in the list
    const Record row = runs().back();
    for (const char *key : {"files_scanned", "files_new", "files_modified", "files_unchanged", "files_missing",
                            "bytes_copied"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(row[key], report[key]);
    }
    const auto list = qm::run_history(*db, set_id, 10);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].mode, "incremental");  // newest first
    EXPECT_EQ(list[0].files_copied, 3);
    EXPECT_EQ(list[0].bytes_copied, report["bytes_copied"].get<std::int64_t>());
    EXPECT_EQ(list[1].mode, "baseline");
    EXPECT_EQ(qm::run_history(*db, set_id, 1).size(), 1u);
}

TEST_F(RunHistory, BackupRowIsRolledBackWithTheRunsRecords) {
    // GIVEN a backup whose commit cannot happen: a trigger refuses the row
    // that follows the file records in the run's transaction
    write_file("a.txt", "alpha");
    qm::sql::exec(qm::sql::connection(*db),
                  "CREATE TEMP TRIGGER refuse AFTER INSERT ON backup_runs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // WHEN it runs, THEN it fails, and neither the row nor the records stay
    EXPECT_THROW(engine().run_incremental(set_id, destination, false, source_id), qm::AppError);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(file_rows().empty());
    // and the same holds for a baseline
    EXPECT_THROW(engine().generate_baseline(set_id, source_id), qm::AppError);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(file_rows().empty());
}

TEST_F(RunHistory, FailedRunRecordAndLatestBackupReport) {
    write_file("a.txt", "alpha");
    const Record first = engine().run_incremental(set_id, destination, false, source_id);
    const auto failed_id = qm::record_failed_run(*db, set_id, "incremental", qm::now_iso(), "disk on fire");
    engine().compare(set_id, source_id);

    EXPECT_EQ(outcome_of_last(), "complete");  // the compare
    const auto list = qm::run_history(*db, set_id, 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].outcome, "failed");
    const Record stored = *qm::stored_report(*db, failed_id);
    EXPECT_EQ(stored["schema"], qm::FAILURE_SCHEMA);
    EXPECT_EQ(stored["error"], "disk on fire");
    EXPECT_EQ(stored["errors"], Record::array({"disk on fire"}));
    // A failed run has no report to save: the newest good one stands in.
    EXPECT_EQ(*qm::latest_backup_report(*db), first);
    EXPECT_FALSE(qm::stored_report(*db, 9999).has_value());
}

TEST_F(RunHistory, DeletingTheSetRemovesItsRuns) {
    write_file("a.txt", "alpha");
    engine().generate_baseline(set_id, source_id);
    const auto other = db->create_backup_set("Other");
    qm::record_failed_run(*db, other, "zip", qm::now_iso(), "x");
    db->delete_backup_set(set_id);
    const auto left = runs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["backup_set_id"], other);
}

TEST_F(RunHistory, RunsOfABusyCatalogueAreWrittenByTheNextOpenThatFindsItFree) {
    write_file("a.txt", "alpha");
    const std::string path = db->db_path;
    const std::string folder = qm::queued_runs_folder(path);
    const auto gone = db->create_backup_set("Gone");
    // GIVEN another connection holding the write lock, as a running backup does
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    qm::sql::exec(holder, "BEGIN IMMEDIATE; UPDATE settings SET value = value;");
    db->set_busy_timeout(50);

    // WHEN a comparison ends and a failure is queued, for this set and for one deleted later
    engine().compare(set_id, source_id);
    qm::queue_failed_run(*db, set_id, "incremental", "2026-01-01T00:00:00+00:00", "catalogue in use");
    qm::queue_failed_run(*db, gone, "zip", "2026-01-01T00:00:00+00:00", "x");
    // THEN nothing is in the history yet, and a store opened meanwhile leaves the queue
    EXPECT_TRUE(runs().empty());
    EXPECT_NO_THROW(qm::DatabaseManager(path, qm::OpenOptions{.create = false, .busy_timeout_ms = 50}));
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(fs::is_directory(folder));

    // WHEN the lock is free, the set deleted and a store opened
    qm::sql::exec(holder, "ROLLBACK");
    sqlite3_close(holder);
    db->set_busy_timeout(5000);
    db->delete_backup_set(gone);
    { qm::DatabaseManager later(path, qm::OpenOptions{.create = false}); }
    // THEN the runs of the existing set are there, in their order, once
    const auto rows = runs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["mode"], "compare");
    EXPECT_EQ(rows[1]["mode"], "incremental");
    EXPECT_EQ(rows[1]["started_at"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(qm::run_history(*db, set_id, 5).at(0).outcome, "failed");
    EXPECT_FALSE(fs::exists(folder));
    { qm::DatabaseManager again(path, qm::OpenOptions{.create = false}); }
    EXPECT_EQ(runs().size(), 2u);
}

TEST(JsonRead, StoredTextComesBackByteForByte) {
    const Record report{{"schema", "quillmere.report/1"},
                        {"path", std::string("caf\xc3\xa9 \xff\xfe name \xf0\x9f\x98\x80 \"q\" \\ \t\x01")},
                        {"n", -42},
                        {"big", 9007199254740993LL},
                        {"real", 0.1},
                        {"flag", true},
                        {"none", nullptr},
                        {"list", Record::array({Record::object(), Record::array(), "x"})}};
    const Record back = qm::parse_json_text(qm::to_json_text(report));
    EXPECT_EQ(back, report);
    EXPECT_EQ(qm::to_json_text(back), qm::to_json_text(report));
    std::vector<std::string> keys;
    for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "path", "n", "big", "real", "flag", "none", "list"}));

    for (const char *bad : {"", "{", "{\"a\" 1}", "[1,]", "\"\\x\"", "tru", "{} x", "\"a\nb\""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(qm::parse_json_text(bad), qm::AppError);
    }
}

TEST(RunStatusText, AgesAndTimes) {
    struct Case {
        std::int64_t seconds;
        const char *text;
    } cases[] = {{5, "just now"}, {60, "1 minute ago"}, {3 * 3600 + 5, "3 hours ago"}, {86400, "1 day ago"},
                 {9 * 86400, "9 days ago"}};
    for (const auto &c : cases) EXPECT_EQ(qm::age_text(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(qm::parse_iso_time("2024-05-01T14:03:22+02:00"), 1714565002);
    EXPECT_EQ(qm::parse_iso_time("2024-05-01T12:03:22+00:00"), 1714565002);
    EXPECT_EQ(qm::parse_iso_time("2024-05-01T07:03:22-05:00"), 1714565002);
    EXPECT_FALSE(qm::parse_iso_time("").has_value());
    EXPECT_FALSE(qm::parse_iso_time("2024-05-01 12:03:22").has_value());
}

// A destination on a 1 MiB tmpfs and a source of 3 MiB.
class FreeSpace : public RunHistory {
protected:
    void SetUp() override {
        RunHistory::SetUp();
        fs::create_directories(destination);
        ASSERT_EQ(::mount("tmpfs", destination.c_str(), "tmpfs", 0, "size=1m"), 0)
            << "mounting a tmpfs needs root: " << std::strerror(errno);
        mounted_ = true;
        write_file("big.bin", std::string(3 << 20, 'b'));
    }
    void TearDown() override {
        if (mounted_) ::umount2(destination.c_str(), MNT_DETACH);
        RunHistory::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(FreeSpace, ShortDestinationIsToldBeforeCopying) {
    // GIVEN an engine that records the warning and stops the run there
    auto e = engine();
    std::vector<std::int64_t> told;
    std::size_t events_when_told = 0;
    e.space_short = [&](std::int64_t free_bytes, std::int64_t needed) {
        told = {free_bytes, needed};
        events_when_told = events.size();
        throw qm::BackupCancelled();
    };
    // WHEN the backup runs
    const Record report = e.run_incremental(set_id, destination, false, source_id);
    // THEN the line came after the plan, nothing was copied, the run is cancelled
    ASSERT_EQ(told.size(), 2u);
    EXPECT_LE(told[0], 1 << 20);
    EXPECT_EQ(told[1], 3 << 20);
    EXPECT_EQ(events.at(events_when_told - 1).name, "plan");
    EXPECT_TRUE(events_named("file_started").empty());
    EXPECT_EQ(report["cancelled"], true);
    EXPECT_EQ(report["files_copied"], 0);
    // Only the copy folder that the run locked before planning is there.
    EXPECT_EQ(qm::testing::tree(destination), std::set<std::string>{"Documents"});
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), "The destination has " + qm::human_size(told[0]) +
                                " free; this run needs 3.0 MB. Files that do not fit will fail.");
    EXPECT_EQ(outcome_of_last(), "cancelled");
}

TEST_F(FreeSpace, WarningAloneLetsTheRunGoOn) {
    // GIVEN no one to ask, and a small file beside the big one
    write_file("small.txt", "fits");
    // WHEN the backup runs
    const Record report = engine().run_incremental(set_id, destination, false, source_id);
    // THEN it warned, copied what fits and failed the rest
    EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                           [](const std::string &l) { return l.rfind("The destination has ", 0) == 0; }),
              logs.end());
    EXPECT_EQ(report["files_copied"], 1);
    EXPECT_EQ(report["errors"].size(), 1u);
    EXPECT_TRUE(fs::exists(destination + "/Documents/small.txt"));
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// Engine frame, baseline and comparison: events in order, request errors,
// cancellation, the time tolerance and the result layouts.
#include <string>
#include <vector>

#include "support/engine_fixture.h"

using qm::Record;

namespace {

// Lists the keys in the Record's iteration order. The tests compare these lists with insertion
// order, so they rely on Record keeping keys in the order they were added.
std::vector<std::string> keys_of(const Record &r) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    return keys;
}

using Strings = std::vector<std::string>;

}  // namespace

class Engine : public qm::testing::EngineFixture {
protected:
    // Names run from f1000 upward and have equal length for up to 9000 files, so name order
    // matches index order.
    void write_files(int count) {
        for (int i = 0; i < count; ++i) write_file("f" + std::to_string(1000 + i) + ".txt", "data");
    }
    // Opens a second DatabaseManager on the same file. It sees only rows the engine has committed,
    // not ones pending in an open transaction.
    std::int64_t committed_records() {
        // A second connection sees only committed rows.
        qm::DatabaseManager other(db->db_path);
        auto rows = qm::sql::query(qm::sql::connection(other), "SELECT COUNT(*) AS n FROM files");
        return rows.front()["n"].get<std::int64_t>();
    }
};

// Runs each operation against each bad source id. Each must throw RequestError with its message
// before any cancel poll, file row or destination folder.
TEST_F(Engine, RequestErrorsBeforeAnythingIsRead) {
    // GIVEN a second set with its own source, and a disabled source in ours
    const std::int64_t other_set = db->create_backup_set("Other");
    db->add_source(other_set, root + "/elsewhere");
    // foreign is the id of the only source of the other set.
    const std::int64_t foreign = db->sources(other_set).front()["id"].get<std::int64_t>();
    db->add_source(set_id, root + "/disabled");
    std::int64_t disabled = 0;
    for (const auto &s : db->sources(set_id))
        if (s["source_path"] == root + "/disabled") disabled = s["id"].get<std::int64_t>();
    // The source is disabled directly in the table.
    qm::sql::query(qm::sql::connection(*db), "UPDATE sources SET enabled = 0 WHERE id = ?", disabled);
    write_file("a.txt");

    const std::string none = "A source backup must be selected";
    // Disabled and unknown ids get the same message as a source of another set.
    const std::string wrong = "Selected source does not belong to the active backup set";
    struct Case {
        const char *name;
        std::optional<std::int64_t> source;
        std::string message;
    };
    const Case cases[] = {{"no source id", std::nullopt, none},
                          {"another set's source", foreign, wrong},
                          {"disabled source", disabled, wrong},
                          {"unknown id", 99999, wrong}};
    struct Op {
        const char *name;
        std::function<void(qm::BackupEngine &, std::optional<std::int64_t>)> run;
        Strings phases;
    };
    // The incremental run emits two phase events before it fails; the other operations emit one.
    const Op ops[] = {
        {"baseline", [&](auto &e, auto s) { e.generate_baseline(set_id, s); }, {"BASELINE SCAN"}},
        {"compare", [&](auto &e, auto s) { e.compare(set_id, s); }, {"COMPARING"}},
        {"incremental",
         [&](auto &e, auto s) { e.run_incremental(set_id, destination, false, s); },
         {"SCANNING / COMPARING", "COMPARING"}},
    };
    for (const auto &op : ops) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            // The recorder is cleared for each case so that the event checks see only this run.
            clear_recorder();
            auto engine = this->engine();
            try {
                op.run(engine, c.source);
                // Reached only when no exception was thrown.
                ADD_FAILURE() << "no error";
            } catch (const qm::RequestError &e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            // THEN only the opening phase events were sent and nothing was written
            Strings phases;
            for (const auto &ev : events) {
                EXPECT_EQ(ev.name, "phase");
                phases.push_back(ev.payload["phase"].get<std::string>());
            }
            EXPECT_EQ(phases, op.phases);
            // Zero polls shows the request is checked before the first cancellation check.
            EXPECT_EQ(cancel_polls, 0);
            EXPECT_TRUE(file_rows().empty());
            EXPECT_FALSE(std::filesystem::exists(destination));
        }
    }
}

TEST_F(Engine, PatternListHonoursEnabledAndGlobalExclusions) {
    // GIVEN a set pattern, a global pattern, and a disabled pattern
    db->add_exclusion(set_id, "*.log");
    db->add_exclusion(std::nullopt, "*.tmp");
    db->add_exclusion(set_id, "*.txt");
    qm::sql::query(qm::sql::connection(*db), "UPDATE exclusions SET enabled = 0 WHERE pattern = '*.txt'");
    write_file("a.log");
    write_file("b.tmp");
    write_file("c.txt");
    write_file("pkg/__pycache__/m.pyc");

    // WHEN indexed
    engine().generate_baseline(set_id, source_id);

    // THEN only the file no enabled pattern removes has a record
    auto rows = file_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["relative_path"], "c.txt");
}

// A scan event follows every 25th file, plus one closing event with the total and an empty
// current. For example, 60 files give events at 25 and 50, then the total; 24 files give only the
// total.
TEST_F(Engine, BaselineScanEventsEveryTwentyFifthFile) {
    struct Case {
        int files;
        std::vector<std::int64_t> periodic;
    };
    const Case cases[] = {{24, {}}, {50, {25, 50}}, {60, {25, 50}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files);
        std::filesystem::remove_all(source_root);
        std::filesystem::create_directories(source_root);
        qm::sql::query(qm::sql::connection(*db), "DELETE FROM files");
        write_files(c.files);
        clear_recorder();

        Record summary = engine().generate_baseline(set_id, source_id);

        Strings expected_names = {"phase", "source"};
        for (std::size_t i = 0; i < c.periodic.size(); ++i) expected_names.push_back("scan");
        // This is the closing scan event, which is always sent.
        expected_names.push_back("scan");
        EXPECT_EQ(event_names(), expected_names);
        EXPECT_EQ(events[0].payload.dump(), R"({"phase":"BASELINE SCAN"})");
        EXPECT_EQ(events[1].payload, (Record{{"source", source_root}}));
        auto scans = events_named("scan");
        for (std::size_t i = 0; i < c.periodic.size(); ++i) {
            EXPECT_EQ(keys_of(scans[i]), (Strings{"files", "current"}));
            EXPECT_EQ(scans[i]["files"], c.periodic[i]);
            // rfind at position 0 is a starts-with test: current is the full path of a scanned
            // file.
            EXPECT_EQ(scans[i]["current"].get<std::string>().rfind(source_root + "/f", 0), 0u);
        }
        EXPECT_EQ(scans.back().dump(), R"({"files":)" + std::to_string(c.files) + R"(,"current":""})");
        // The per-source totals appear only because the run completed.
        EXPECT_EQ(summary.dump(), Record({{"scanned", c.files},
                                          {"sources", Record::array({Record{{"path", source_root},
                                                                            {"files", c.files}}})},
                                          {"cancelled", false}})
                                      .dump());
        EXPECT_EQ(logs, Strings{"BASELINE complete: " + std::to_string(c.files) + " files indexed"});
        // All records are committed by the time the baseline returns.
        EXPECT_EQ(committed_records(), c.files);
    }
}

TEST_F(Engine, BaselineRecordsAndRebaselineKeepsBackupFields) {
    write_file("a.txt", "abc");
    set_mtime(source_root + "/a.txt", 1700000000.25);
    engine().generate_baseline(set_id, source_id);
    Record row = file_row("a.txt");
    EXPECT_EQ(keys_of(row), (Strings{"id", "backup_set_id", "source_id", "relative_path", "size", "mtime", "sha256",
                                     "status", "last_seen", "last_backup"}));
    EXPECT_EQ(row["backup_set_id"], set_id);
    EXPECT_EQ(row["size"], 3);
    // The fractional part of the set time is stored unchanged.
    EXPECT_DOUBLE_EQ(row["mtime"].get<double>(), 1700000000.25);
    EXPECT_EQ(row["status"], "BASELINE");
    // A baseline stores no digest and no backup time.
    EXPECT_TRUE(row["sha256"].is_null());
    EXPECT_TRUE(row["last_backup"].is_null());
    EXPECT_EQ(row["last_seen"].get<std::string>().size(), 25u);

    // A backup with digests, then a second baseline: one record, backup fields kept
    engine().run_incremental(set_id, destination, true, source_id);
    Record backed = file_row("a.txt");
    engine().generate_baseline(set_id, source_id);
    Record again = file_row("a.txt");
    EXPECT_EQ(file_rows().size(), 1u);
    // The second baseline updates the existing row instead of inserting a new one.
    EXPECT_EQ(again["id"], row["id"]);
    EXPECT_EQ(again["status"], "BASELINE");
    // This is the SHA-256 of "abc". The digest written by the backup survives the rebaseline,
    // while the status returns to BASELINE.
    EXPECT_EQ(again["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(again["last_backup"], backed["last_backup"]);
}

TEST_F(Engine, BaselineCancelledAfterThirtyFilesCommitsThem) {
    write_files(40);
    // Poll 1 follows the source lookup; polls 2..31 precede files 1..30.
    cancel_when = [this] { return cancel_polls == 32; };

    Record summary = engine().generate_baseline(set_id, source_id);

    // A cancelled baseline reports no per-source totals, but the 30 files already indexed are
    // still committed.
    EXPECT_EQ(summary.dump(), R"({"scanned":30,"sources":[],"cancelled":true})");
    EXPECT_EQ(event_names(), (Strings{"phase", "source", "scan", "cancelled"}));
    EXPECT_EQ(events.back().payload.dump(), R"({"operation":"baseline"})");
    EXPECT_EQ(logs, Strings{"BASELINE cancelled: 30 files indexed"});
    EXPECT_EQ(committed_records(), 30);
}

// A missing folder does not throw. The baseline logs it and completes with zero files, and compare
// reports it in errors.
TEST_F(Engine, MissingSourceFolder) {
    std::filesystem::remove_all(source_root);

    Record summary = engine().generate_baseline(set_id, source_id);
    EXPECT_EQ(summary.dump(), R"({"scanned":0,"sources":[],"cancelled":false})");
    EXPECT_EQ(logs, (Strings{"BASELINE source missing: " + source_root, "BASELINE complete: 0 files indexed"}));
    // No source event is sent because the folder was not found.
    EXPECT_EQ(event_names(), (Strings{"phase", "scan"}));
    EXPECT_EQ(events.back().payload.dump(), R"({"files":0,"current":""})");

    clear_recorder();
    Record result = engine().compare(set_id, source_id);
    EXPECT_EQ(result.dump(), Record({{"new", Record::array()},
                                     {"modified", Record::array()},
                                     {"unchanged", Record::array()},
                                     {"missing", Record::array()},
                                     {"errors", Record::array({"Missing source: " + source_root})},
                                     {"cancelled", false}})
                                 .dump());
    EXPECT_EQ(event_names(), (Strings{"phase", "compare_summary"}));
    EXPECT_EQ(events.back().payload.dump(), R"({"scanned":0,"new":0,"modified":0,"unchanged":0,"missing":0})");
}

// A folder that exists but is empty is listed with 0 files, unlike a missing folder. Its earlier
// record then shows up as missing.
TEST_F(Engine, EmptySourceFolder) {
    write_file("gone.txt");
    engine().generate_baseline(set_id, source_id);
    std::filesystem::remove(source_root + "/gone.txt");

    Record summary = engine().generate_baseline(set_id, source_id);
    EXPECT_EQ(summary["sources"], Record::array({Record{{"path", source_root}, {"files", 0}}}));
    Record result = engine().compare(set_id, source_id);
    ASSERT_EQ(result["missing"].size(), 1u);
    EXPECT_EQ(result["missing"][0]["relative_path"], "gone.txt");
}

// within.txt moves by 0.05 ms and counts as unchanged; beyond.txt moves by 1 ms and counts as
// modified. same.txt differs only in content, which compare does not check. skip.me is excluded
// after the baseline, so it is not scanned and its record reads as missing.
TEST_F(Engine, ComparisonBucketsAndTimeTolerance) {
    // GIVEN records at time 100.0, then changes of time and size
    for (const char *name : {"within.txt", "beyond.txt", "larger.txt", "same.txt", "deleted.txt", "skip.me"}) {
        write_file(name, "12345");
        set_mtime(source_root + "/" + name, 100.0);
    }
    engine().generate_baseline(set_id, source_id);
    set_mtime(source_root + "/within.txt", 100.00005);
    set_mtime(source_root + "/beyond.txt", 100.001);
    write_file("larger.txt", "123456");
    set_mtime(source_root + "/larger.txt", 100.0);
    write_file("same.txt", "54321");  // content differs, size and time do not
    set_mtime(source_root + "/same.txt", 100.0);
    std::filesystem::remove(source_root + "/deleted.txt");
    write_file("fresh.txt", "new");
    db->add_exclusion(set_id, "*.me");
    const auto rows_before = file_rows();
    clear_recorder();

    // WHEN compared
    Record result = engine().compare(set_id, source_id);

    // THEN each file lands in one bucket and nothing is written
    auto names = [](const Record &bucket) {
        std::set<std::string> out;
        for (const auto &e : bucket) out.insert(e["relative_path"].get<std::string>());
        return out;
    };
    EXPECT_EQ(keys_of(result), (Strings{"new", "modified", "unchanged", "missing", "errors", "cancelled"}));
    EXPECT_EQ(names(result["new"]), (std::set<std::string>{"fresh.txt"}));
    EXPECT_EQ(names(result["modified"]), (std::set<std::string>{"beyond.txt", "larger.txt"}));
    EXPECT_EQ(names(result["unchanged"]), (std::set<std::string>{"within.txt", "same.txt"}));
    EXPECT_EQ(names(result["missing"]), (std::set<std::string>{"deleted.txt", "skip.me"}));
    EXPECT_EQ(result["errors"], Record::array());
    EXPECT_EQ(result["cancelled"], false);
    // Comparing writes nothing.
    EXPECT_EQ(file_rows(), rows_before);

    // Each entry carries the whole source row.
    const Record source_row = Record{{"id", source_id},
                                     {"backup_set_id", set_id},
                                     {"source_path", source_root},
                                     {"label", "Documents"},
                                     {"enabled", 1}};
    const Record &fresh = result["new"][0];
    EXPECT_EQ(keys_of(fresh), (Strings{"path", "relative_path", "size", "mtime", "source", "source_root", "old"}));
    EXPECT_EQ(fresh["path"], source_root + "/fresh.txt");
    EXPECT_EQ(fresh["size"], 3);
    EXPECT_EQ(fresh["source"].dump(), source_row.dump());
    EXPECT_EQ(fresh["source_root"], source_root);
    EXPECT_TRUE(fresh["old"].is_null());
    for (const auto &e : result["modified"]) {
        if (e["relative_path"] != "larger.txt") continue;
        EXPECT_EQ(e["size"], 6);
        // old is the stored row, which compare left as it was.
        EXPECT_EQ(e["old"].dump(), file_row("larger.txt").dump());
    }
    // Missing entries have no path, size or mtime keys.
    const Record &gone = result["missing"][0];
    EXPECT_EQ(keys_of(gone), (Strings{"relative_path", "source", "old"}));
    EXPECT_EQ(gone["old"]["status"], "BASELINE");

    EXPECT_EQ(event_names(), (Strings{"phase", "compare_summary"}));
    // Five files are scanned: within, beyond, larger, same and fresh. skip.me is excluded and
    // deleted.txt is gone.
    EXPECT_EQ(events.back().payload.dump(), R"({"scanned":5,"new":1,"modified":2,"unchanged":2,"missing":2})");
}

TEST_F(Engine, ComparisonCancelledDuringScan) {
    write_files(40);
    engine().generate_baseline(set_id, source_id);
    clear_recorder();
    // As in the baseline, one poll follows the source lookup and one precedes each file, so poll
    // 12 stops the run after 10 files.
    cancel_when = [this] { return cancel_polls == 12; };  // after 10 files

    Record result = engine().compare(set_id, source_id);

    EXPECT_TRUE(result["cancelled"].get<bool>());
    EXPECT_EQ(result["unchanged"].size(), 10u);
    // The run stopped before missing records were looked for, so none are listed.
    EXPECT_EQ(result["missing"], Record::array());
    // The cancelled event comes before the summary.
    EXPECT_EQ(event_names(), (Strings{"phase", "cancelled", "compare_summary"}));
    EXPECT_EQ(events[1].payload.dump(), R"({"operation":"compare"})");
    EXPECT_EQ(events[2].payload.dump(), R"({"scanned":10,"new":0,"modified":0,"unchanged":10,"missing":0})");
}

// A bare engine has no cancellation callback, so it never stops early. It indexes, compares and
// copies all 30 files.
TEST_F(Engine, WithoutCallbacksEveryOperationRunsToItsEnd) {
    write_files(30);
    qm::BackupEngine bare(*db);
    EXPECT_EQ(bare.generate_baseline(set_id, source_id)["scanned"], 30);
    EXPECT_EQ(bare.compare(set_id, source_id)["unchanged"].size(), 30u);
    Record report = bare.run_incremental(set_id, destination, false, source_id);
    EXPECT_EQ(report["files_copied"], 30);
    EXPECT_EQ(report["cancelled"], false);
}

// A set that already holds two folders of one name (from before adding them
// was refused) warns at the start of every run of either, in both modes.
TEST_F(Engine, RunsOfSourcesSharingAFolderNameWarn) {
    write_file("a.txt", "a");
    const std::string twin = root + "/elsewhere/Documents";
    std::filesystem::create_directories(twin);
    // The twin is inserted directly into the table because adding a second folder with the same
    // name is refused.
    qm::sql::query(qm::sql::connection(*db), "INSERT INTO sources(backup_set_id, source_path, label) VALUES(?, ?, 'Documents')",
                   set_id, twin);
    const std::int64_t twin_id =
        qm::sql::query(qm::sql::connection(*db), "SELECT id FROM sources WHERE source_path = ?", twin).front()["id"].get<std::int64_t>();
    struct Case { const char *name; std::int64_t source; std::string path; std::string other; bool zip; };
    const Case cases[] = {
        {"incremental of the first", source_id, source_root, twin, false},
        {"incremental of the second", twin_id, twin, source_root, false},
        {"zip of the first", source_id, source_root, twin, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_recorder();
        auto e = engine();
        if (c.zip) e.run_zip(set_id, destination, c.source);
        else e.run_incremental(set_id, destination, false, c.source);
        ASSERT_FALSE(logs.empty());
        // The warning is the first log line. It names the run's own source first and its twin
        // second.
        EXPECT_EQ(logs.front(), "WARNING the sources " + c.path + " and " + c.other +
                                    " of this backup set have the same folder name 'Documents': their backups go "
                                    "into the same destination folder and overwrite each other. Move one of them "
                                    "to another backup set.");
    }
    // A source without a twin runs without the warning.
    qm::sql::query(qm::sql::connection(*db), "DELETE FROM sources WHERE id = ?", twin_id);
    clear_recorder();
    engine().run_incremental(set_id, destination, false, source_id);
    // After the twin is deleted, no log line may contain WARNING.
    for (const auto &line : logs) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
}

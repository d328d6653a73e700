// SPDX-License-Identifier: GPL-3.0-or-later
// The operation runner both front ends use: the history row of a run that
// failed, per kind; a missing source told by the engine rather than read
// from an error text; and the line that sums a run up, for a terminal and
// for the window.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/errors.h"
#include "core/operations/operation_runner.h"
#include "database/run_history.h"
#include "database/sqlite.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::OperationKind;
using qm::Record;

class OperationRunnerTest : public qm::testing::EngineFixture {
protected:
    qm::OperationRequest request(OperationKind kind) const {
        qm::OperationRequest r;
        r.kind = kind;
        r.set_id = set_id;
        r.source_id = source_id;
        r.destination = kind == OperationKind::restore_zip ? root + "/no-such.zip" : destination;
        r.restore_target = root + "/restored";
        return r;
    }

    std::vector<Record> runs() const { return qm::sql::query(qm::sql::connection(*db), "SELECT * FROM backup_runs ORDER BY id"); }
};

// ---- The failed run's history row ----

struct FailedCase {
    OperationKind kind;
    const char *mode;  // the history row's mode; none: no row
};

TEST_F(OperationRunnerTest, FailedRunLeavesOneHistoryRowOfItsKind) {
    const FailedCase cases[] = {
        {OperationKind::baseline, "baseline"},   {OperationKind::compare, "compare"},
        {OperationKind::incremental, "incremental"}, {OperationKind::zip, "zip"},
        {OperationKind::verify, "verify"},       {OperationKind::repair, "verify"},
        {OperationKind::restore, "restore"},     {OperationKind::restore_zip, nullptr},
    };
    for (const FailedCase &c : cases) {
        SCOPED_TRACE(qm::operation_name(c.kind));
        qm::sql::exec(qm::sql::connection(*db), "DELETE FROM backup_runs");
        // GIVEN a request the engine refuses: no source chosen, or no archive there
        qm::OperationRequest r = request(c.kind);
        r.source_id.reset();
        qm::OperationRunner runner(*db, r);
        // WHEN it runs and fails
        std::string message;
        try {
            runner.run({});
            ADD_FAILURE() << "the run did not fail";
        } catch (const std::exception &e) {
            message = e.what();
            runner.record_failure(e);
        }
        // THEN one failed row under the kind's history name, none for an archive's restore
        const auto rows = runs();
        ASSERT_EQ(rows.size(), c.mode ? 1u : 0u);
        if (!c.mode) continue;
        EXPECT_EQ(rows[0]["mode"], std::string(c.mode));
        EXPECT_EQ(rows[0]["backup_set_id"], set_id);
        EXPECT_EQ(rows[0]["started_at"], runner.started_at());
        const Record stored = Record::parse(rows[0]["report_json"].get<std::string>());
        EXPECT_EQ(stored["schema"], qm::FAILURE_SCHEMA);
        EXPECT_EQ(stored["errors"], Record::array({message}));
        EXPECT_EQ(qm::run_history(*db, set_id, 1).front().outcome, "failed");
    }
}

TEST_F(OperationRunnerTest, FailureWhileTheCatalogueIsHeldWaitsInTheQueue) {
    // GIVEN another connection holding the catalogue's write lock, as a running backup does
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db->db_path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // WHEN a run fails because of it
    qm::OperationRunner runner(*db, request(OperationKind::incremental));
    runner.record_failure(qm::DatabaseError(SQLITE_BUSY, "database is locked"));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // THEN its row waits in a file of its own, and the next open writes it
    EXPECT_TRUE(runs().empty());
    const std::string folder = qm::queued_runs_folder(db->db_path);
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(qm::write_queued_runs(*db), 1);
    const auto rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["mode"], "incremental");
    EXPECT_EQ(Record::parse(rows[0]["report_json"].get<std::string>())["errors"],
              Record::array({"database is locked"}));
}

// ---- A missing source, told by the engine ----

TEST_F(OperationRunnerTest, MissingSourceFolderIsTheRunsEnding) {
    write_file("a.txt", "alpha");
    for (OperationKind kind : {OperationKind::baseline, OperationKind::compare, OperationKind::incremental,
                               OperationKind::zip}) {
        SCOPED_TRACE(qm::operation_name(kind));
        // GIVEN the source folder there, then gone
        for (bool gone : {false, true}) {
            if (gone) fs::rename(source_root, source_root + ".away");
            qm::RunHooks hooks;
            bool streamed = false;
            if (kind == OperationKind::compare && gone) hooks.compare_text = [&](std::string_view) { streamed = true; };
            // WHEN it runs
            const qm::RunResult run = qm::OperationRunner(*db, request(kind)).run(hooks);
            // THEN the ending says so, with the folder, only when it was gone
            EXPECT_EQ(run.ending.failure, gone ? qm::RunFailure::source_missing : qm::RunFailure::none) << gone;
            EXPECT_EQ(run.ending.missing_source, gone ? source_root : std::string()) << gone;
            if (kind == OperationKind::compare) {
                EXPECT_EQ(run.compare_rows != nullptr, !gone);
            }
            if (gone) fs::rename(source_root + ".away", source_root);
        }
    }
}

// ---- The summary line ----

struct SummaryCase {
    const char *name;
    OperationKind kind;
    qm::SummaryStyle style;
    const char *result;    // JSON
    const char *missing;   // the missing source folder; none: the run found its source
    const char *compared;  // JSON of a streamed comparison's counts; none: {}
    std::optional<std::string> line;
};

TEST(OperationSummary, LineForEachKindAndEnding) {
    using S = qm::SummaryStyle;
    const char *counts = R"({"new":1,"modified":2,"missing":3,"unchanged":4})";
    const char *copied = R"({"phase":"initial","files_copied":3,"files_new":1,"files_modified":1,"files_recovered":1,"errors":[]})";
    const SummaryCase cases[] = {
        {"window compare", OperationKind::compare, S::window,
         R"({"new":1,"modified":2,"missing":3,"unchanged":4,"errors":["x"],"cancelled":false})", nullptr, nullptr,
         "Compare: 1 new, 2 modified, 3 missing, 4 unchanged"},
        {"terminal compare streamed", OperationKind::compare, S::terminal, R"({"errors":["x"],"cancelled":false})",
         nullptr, counts, "Compare: 1 new, 2 modified, 3 missing, 4 unchanged, 1 errors"},
        {"terminal compare without counts", OperationKind::compare, S::terminal, R"({"errors":[]})", nullptr, nullptr,
         std::nullopt},
        {"terminal initial backup", OperationKind::incremental, S::terminal, copied, nullptr, nullptr,
         "Initial backup complete: 3 files copied, 1 new, 1 modified, 1 recovered"},
        {"window incremental backup", OperationKind::incremental, S::window,
         R"({"phase":"incremental","files_copied":2,"errors":["a: b"]})", nullptr, nullptr,
         "Incremental backup complete: 2 files copied, 0 new, 0 modified, 0 recovered"},
        // Copies a killed run left complete are counted apart from the copies.
        {"terminal resumed backup", OperationKind::incremental, S::terminal,
         R"({"phase":"initial","files_copied":2,"files_new":2,"files_in_place":5,"errors":[]})", nullptr, nullptr,
         "Initial backup complete: 2 files copied, 2 new, 0 modified, 0 recovered, 5 found in place"},
        {"window resumed backup", OperationKind::incremental, S::window,
         R"({"phase":"initial","files_copied":0,"files_in_place":7,"errors":[]})", nullptr, nullptr,
         "Initial backup complete: 0 files copied, 0 new, 0 modified, 0 recovered, 7 found in place"},
        {"terminal cancelled backup", OperationKind::incremental, S::terminal,
         R"({"cancelled":true,"files_copied":2,"errors":["a: b"]})", nullptr, nullptr,
         "Backup cancelled: 2 files copied, 1 errors"},
        {"window cancelled backup", OperationKind::incremental, S::window, R"({"cancelled":true,"errors":[]})",
         nullptr, nullptr, "INCREMENTAL cancelled: completed work preserved"},
        {"terminal snapshot of a missing source", OperationKind::zip, S::terminal,
         R"({"archives":[],"errors":["Missing source: /gone"]})", "/gone", nullptr,
         "SOURCE NOT FOUND: /gone; nothing was backed up"},
        {"window backup of a missing source", OperationKind::incremental, S::window,
         R"({"files_copied":0,"errors":["Missing source: /gone"]})", "/gone", nullptr,
         "SOURCE NOT FOUND \u2022 /gone: nothing was backed up"},
        // An error text that reads like the engine's own is just an error.
        {"terminal backup with a look-alike error", OperationKind::incremental, S::terminal,
         R"({"files_copied":0,"errors":["Missing source: /gone"]})", nullptr, nullptr,
         "Incremental backup complete: 0 files copied, 0 new, 0 modified, 0 recovered, 1 errors"},
        {"window snapshot with a look-alike error", OperationKind::zip, S::window,
         R"({"archives":["/d/a.zip"],"errors":["Missing source: /gone"]})", nullptr, nullptr, std::nullopt},
        {"window snapshot without archive", OperationKind::zip, S::window, R"({"archives":[],"errors":["e"]})",
         nullptr, nullptr, "ZIP failed: no archive was written"},
        {"terminal snapshot", OperationKind::zip, S::terminal, R"({"archives":["/d/a.zip"],"errors":[]})", nullptr,
         nullptr, std::nullopt},
        {"terminal verify with errors", OperationKind::verify, S::terminal, R"({"errors":["a","b"]})", nullptr,
         nullptr, "2 errors: see \"errors\" in the result"},
        {"terminal baseline", OperationKind::baseline, S::terminal, R"({"scanned":4,"sources":[]})", "/gone", nullptr,
         std::nullopt},
        {"window restore", OperationKind::restore, S::window, R"({"errors":["a"]})", nullptr, nullptr, std::nullopt},
    };
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.name);
        qm::RunEnding ending;
        if (c.missing) ending = {qm::RunFailure::source_missing, c.missing};
        const Record compared = c.compared ? Record::parse(c.compared) : Record::object();
        EXPECT_EQ(qm::summary_text(c.kind, Record::parse(c.result), ending, c.style, compared), c.line);
    }
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// Operation worker: signal order per kind, compare rows, cancellation as a
// result, failure texts, and backups that never store digests.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/operations/operation_runner.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "gui/record_meta.h"
#include "gui/workers.h"
#include "support/files.h"
#include "support/window_fixture.h"

namespace {

struct Delivery {
    QString signal;  // "event", "log", "result", "failed", "finished"
    QString name;    // event name, log line, kind
    qm::Record data;
    QString text;
};

using qm::test::write_file;

}  // namespace

class TestWorkers : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString db_path;
    QString source_dir;
    QString destination;
    std::int64_t set_id = 0;
    std::int64_t source_id = 0;

    // Runs the worker to its end and returns every delivery in arrival order.
    std::vector<Delivery> run(OperationWorker *worker) {
        std::vector<Delivery> out;
        connect(worker, &OperationWorker::progress_event, this,
                [&out](const QString &name, const qm::Record &payload) { out.push_back({"event", name, payload, {}}); });
        connect(worker, &OperationWorker::log_line, this,
                [&out](const QString &line) { out.push_back({"log", line, {}, {}}); });
        connect(worker, &OperationWorker::result_ready, this,
                [&out](const QString &kind, const qm::Record &result) { out.push_back({"result", kind, result, {}}); });
        connect(worker, &OperationWorker::failed, this,
                [&out](const QString &kind, const QString &text) { out.push_back({"failed", kind, {}, text}); });
        connect(worker, &QThread::finished, this, [&out] { out.push_back({"finished", {}, {}, {}}); });
        worker->start();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!out.empty() && out.back().signal == "finished", 20000); }();
        return out;
    }

    static std::vector<Delivery> of(const std::vector<Delivery> &all, const QString &signal) {
        std::vector<Delivery> out;
        for (const auto &d : all)
            if (d.signal == signal) out.push_back(d);
        return out;
    }

    // The order every run keeps: events and lines, then one result or one failure, then finished.
    static void verify_order(const std::vector<Delivery> &all, const QString &ending) {
        QVERIFY(all.size() >= 2);
        QCOMPARE(all.back().signal, QString("finished"));
        QCOMPARE(all[all.size() - 2].signal, ending);
        for (std::size_t i = 0; i + 2 < all.size(); ++i)
            QVERIFY2(all[i].signal == "event" || all[i].signal == "log", qPrintable(all[i].signal));
    }

    static QString last_line(const QString &text) { return text.split('\n').last(); }

    std::unique_ptr<OperationWorker> worker(const QString &kind, std::optional<std::int64_t> source) {
        std::optional<std::string> dest;
        if (kind == "incremental" || kind == "zip") dest = QFile::encodeName(destination).toStdString();
        return std::make_unique<OperationWorker>(QFile::encodeName(db_path).toStdString(), kind, set_id, dest, source);
    }

    // The compare result's rows, formed here from the lists of the engine's
    // comparison record: each group in its list's order.
    static qm::Record rows_of(const qm::Record &comparison) {
        qm::Record rows = qm::Record::array();
        for (const char *group : {"new", "modified", "missing", "unchanged"})
            for (const auto &entry : comparison[group])
                rows.push_back({QString::fromLatin1(group).toUpper().toStdString(),
                                entry.value("source", qm::Record::object()).value("source_path", std::string()),
                                entry.value("relative_path", std::string())});
        return rows;
    }

    // A record as text to compare, a name that is not UTF-8 shown replaced.
    static QString text(const qm::Record &r) {
        return QString::fromStdString(r.dump(1, ' ', false, qm::Record::error_handler_t::replace));
    }

    // Two or more files in every bucket after a baseline, names that are not UTF-8 among them.
    void make_every_bucket() {
        const std::string src = QFile::encodeName(source_dir).toStdString();
        for (const char *name : {"u1.txt", "sub/u2.txt", "\xff\xfe-kept.txt"}) qm::test::write_file(src + "/" + name, "u");
        {
            qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
            qm::BackupEngine(db).generate_baseline(set_id, source_id);
        }
        for (const char *name : {"new1.txt", "sub/new2.txt", "caf\xe9-new.txt"}) qm::test::write_file(src + "/" + name, "n");
        write_file(source_dir + "/b.txt", "bravo, now longer");
        write_file(source_dir + "/sub/c.txt", "charlie, now longer");
        QVERIFY(QFile::remove(source_dir + "/a.txt"));
        QVERIFY(QFile::remove(source_dir + "/sub/d.txt"));
    }

private slots:
    void initTestCase() { qm::register_record_meta_type(); }

    void init() {
        QVERIFY(tmp.isValid());
        const QString base = tmp.path() + "/" + QString::fromLatin1(QTest::currentTestFunction()) + "_" +
                             QString::fromLatin1(QTest::currentDataTag());
        db_path = base + "/data/quillmere.db";
        source_dir = base + "/Documents";
        destination = base + "/backup";
        QDir().mkpath(destination);
        write_file(source_dir + "/a.txt", "alpha");
        write_file(source_dir + "/b.txt", "bravo");
        write_file(source_dir + "/sub/c.txt", "charlie");
        write_file(source_dir + "/sub/d.txt", "delta");
        qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
        set_id = db.create_backup_set("Home");
        db.add_source(set_id, QFile::encodeName(source_dir).toStdString());
        source_id = db.sources(set_id).at(0)["id"].get<std::int64_t>();
    }

    void signal_order_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("first_phase");
        QTest::addColumn<QString>("line_start");
        QTest::newRow("baseline") << "baseline" << "BASELINE SCAN" << "BASELINE complete: 4 files indexed";
        QTest::newRow("compare") << "compare" << "COMPARING" << "";
        QTest::newRow("incremental") << "incremental" << "SCANNING / COMPARING" << "";
        QTest::newRow("zip") << "zip" << "SCANNING FOR ZIP" << "";
    }

    void signal_order() {
        QFETCH(QString, kind);
        QFETCH(QString, first_phase);
        QFETCH(QString, line_start);
        // GIVEN a set with one source of four files
        auto job = worker(kind, source_id);
        // WHEN the worker runs
        const auto all = run(job.get());
        // THEN events and lines come first, then exactly one result, then finished
        verify_order(all, "result");
        QCOMPARE(of(all, "result").size(), std::size_t(1));
        QCOMPARE(all[all.size() - 2].name, kind);
        const auto events = of(all, "event");
        QVERIFY(!events.empty());
        QCOMPARE(events.front().name, QString("phase"));
        QCOMPARE(QString::fromStdString(events.front().data["phase"].get<std::string>()), first_phase);
        if (!line_start.isEmpty()) QCOMPARE(of(all, "log").back().name, line_start);
        const qm::Record &result = all[all.size() - 2].data;
        QCOMPARE(result.value("cancelled", true), false);
        if (kind == "incremental") QCOMPARE(result["files_copied"].get<int>(), 4);
        if (kind == "zip") QCOMPARE(result["files_added"].get<int>(), 4);
    }

    void compare_rows_grouped() {
        // GIVEN a baseline, then two new files, one modified, two deleted and one left alone
        {
            qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
            qm::BackupEngine(db).generate_baseline(set_id, source_id);
        }
        write_file(source_dir + "/sub/new2.txt", "n2");
        write_file(source_dir + "/new1.txt", "n1");
        write_file(source_dir + "/b.txt", "bravo, now longer");
        QVERIFY(QFile::remove(source_dir + "/a.txt"));
        QVERIFY(QFile::remove(source_dir + "/sub/d.txt"));
        // WHEN the worker compares
        auto job = worker("compare", source_id);
        const auto all = run(job.get());
        verify_order(all, "result");
        const qm::Record result = all[all.size() - 2].data;
        // THEN rows come NEW, MODIFIED, MISSING, UNCHANGED, each with the source path
        std::vector<std::string> keys;
        for (const auto &item : result.items()) keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"rows", "new", "modified", "missing", "unchanged", "errors", "cancelled"}));
        QStringList statuses;
        QStringList paths;
        for (const auto &row : result["rows"]) {
            QCOMPARE(row.size(), std::size_t(3));
            QCOMPARE(QString::fromStdString(row[1].get<std::string>()), source_dir);
            statuses << QString::fromStdString(row[0].get<std::string>());
            paths << QString::fromStdString(row[2].get<std::string>());
        }
        QCOMPARE(statuses, QStringList({"NEW", "NEW", "MODIFIED", "MISSING", "MISSING", "UNCHANGED"}));
        QCOMPARE(paths.mid(2), QStringList({"b.txt", "a.txt", "sub/d.txt", "sub/c.txt"}));
        QCOMPARE(QSet<QString>(paths.begin(), paths.begin() + 2), QSet<QString>({"new1.txt", "sub/new2.txt"}));
        QCOMPARE(result["new"].get<int>(), 2);
        QCOMPARE(result["modified"].get<int>(), 1);
        QCOMPARE(result["missing"].get<int>(), 2);
        QCOMPARE(result["unchanged"].get<int>(), 1);
        QVERIFY(result["errors"].empty());
        QCOMPARE(result["cancelled"].get<bool>(), false);
    }

    void compare_keeps_list_order() {
        // GIVEN a comparison whose lists hold unchanged before missing, two or more entries each
        make_every_bucket();
        qm::Record comparison;
        {
            qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
            comparison = qm::BackupEngine(db).compare(set_id, source_id);
        }
        std::vector<std::string> keys;
        for (const auto &item : comparison.items()) keys.push_back(item.key());
        QVERIFY(std::find(keys.begin(), keys.end(), "unchanged") < std::find(keys.begin(), keys.end(), "missing"));
        for (const char *group : {"new", "modified", "missing", "unchanged"}) QVERIFY(comparison[group].size() >= 2);
        // WHEN the worker compares as the window has it: compact rows apart from the result
        auto job = worker("compare", source_id);
        CompareRowsPtr rows;
        connect(job.get(), &OperationWorker::compare_rows_ready, this, [&rows](CompareRowsPtr r) { rows = std::move(r); });
        const auto all = run(job.get());
        verify_order(all, "result");
        QVERIFY(rows);
        QVERIFY(!all[all.size() - 2].data.contains("rows"));
        // THEN groups follow NEW, MODIFIED, MISSING, UNCHANGED and keep each list's order
        QCOMPARE(text(rows->to_record()["rows"]), text(rows_of(comparison)));
        QCOMPARE(all[all.size() - 2].data["cancelled"].get<bool>(), false);
    }

    void compact_rows_match_the_record_result_data() {
        QTest::addColumn<int>("cancel_after");
        QTest::newRow("complete") << -1;
        QTest::newRow("cancelled during the scan") << 4;
    }

    void compact_rows_match_the_record_result() {
        QFETCH(int, cancel_after);
        // GIVEN a baseline, then two or more files in every bucket
        make_every_bucket();
        qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
        // WHEN the engine forms its comparison record, and the runner the window's compact rows
        int polls = 0;
        const auto cancel = [&] { return cancel_after >= 0 && ++polls > cancel_after; };
        const qm::Record comparison = qm::BackupEngine(db, nullptr, nullptr, cancel).compare(set_id, source_id);
        polls = 0;
        qm::OperationRequest request;
        request.kind = qm::OperationKind::compare;
        request.set_id = set_id;
        request.source_id = source_id;
        qm::RunHooks hooks;
        hooks.cancel_requested = cancel;
        const qm::RunResult run = qm::OperationRunner(db, request).run(hooks);
        QVERIFY(run.compare_rows);
        const qm::Record compact = run.compare_rows->to_record();
        // THEN the same rows in the same order, the same counts, errors and flag
        qm::Record expected = {{"rows", rows_of(comparison)}};
        for (const char *group : {"new", "modified", "missing", "unchanged"}) expected[group] = comparison[group].size();
        expected["errors"] = comparison["errors"];
        expected["cancelled"] = comparison.value("cancelled", false);
        QCOMPARE(text(compact), text(expected));
        QCOMPARE(compact["cancelled"].get<bool>(), cancel_after >= 0);
        if (cancel_after < 0) QCOMPARE(compact["rows"].size(), std::size_t(10));
    }

    void compare_missing_source_folder() {
        // GIVEN a source whose folder is gone
        QVERIFY(QDir(source_dir).removeRecursively());
        // WHEN compared
        auto job = worker("compare", source_id);
        const auto all = run(job.get());
        // THEN a result with no rows, zero counts and the engine's message
        verify_order(all, "result");
        const qm::Record result = all[all.size() - 2].data;
        QVERIFY(result["rows"].empty());
        for (const char *key : {"new", "modified", "missing", "unchanged"}) QCOMPARE(result[key].get<int>(), 0);
        QCOMPARE(result["errors"], qm::Record::array({"Missing source: " + QFile::encodeName(source_dir).toStdString()}));
        QCOMPARE(result["cancelled"].get<bool>(), false);
    }

    void cancel_before_first_poll_data() {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"baseline", "compare", "incremental", "zip"}) QTest::newRow(kind) << kind;
    }

    void cancel_before_first_poll() {
        QFETCH(QString, kind);
        // GIVEN a worker asked to cancel before it starts
        auto job = worker(kind, source_id);
        job->request_cancel();
        job->request_cancel();  // harmless twice
        // WHEN it runs
        const auto all = run(job.get());
        // THEN the cancellation arrives as a result, never as a failure
        verify_order(all, "result");
        QVERIFY(of(all, "failed").empty());
        QCOMPARE(all[all.size() - 2].data["cancelled"].get<bool>(), true);
    }

    void unknown_operation_fails() {
        // GIVEN a kind outside the four
        auto job = worker("foo", source_id);
        // WHEN it runs
        const auto all = run(job.get());
        // THEN nothing but one failure naming the kind, then finished
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0].signal, QString("failed"));
        QCOMPARE(all[0].name, QString("foo"));
        QVERIFY(all[0].text.count('\n') >= 2);  // call context above the last line
        QCOMPARE(last_line(all[0].text), QString("AppError: Unknown operation: foo"));
    }

    void request_errors_fail_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<QString>("expected");
        for (const char *kind : {"baseline", "compare", "incremental", "zip"}) {
            QTest::newRow(qPrintable(QString(kind) + " absent"))
                << kind << true << "RequestError: A source backup must be selected";
            QTest::newRow(qPrintable(QString(kind) + " foreign"))
                << kind << false << "RequestError: Selected source does not belong to the active backup set";
        }
    }

    void request_errors_fail() {
        QFETCH(QString, kind);
        QFETCH(bool, absent);
        QFETCH(QString, expected);
        // GIVEN no source id, or the id of another set's source
        std::optional<std::int64_t> source;
        if (!absent) {
            qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
            const auto other = db.create_backup_set("Other");
            db.add_source(other, QFile::encodeName(tmp.path()).toStdString());
            source = db.sources(other).at(0)["id"].get<std::int64_t>();
        }
        auto job = worker(kind, source);
        // WHEN it runs
        const auto all = run(job.get());
        // THEN one failure whose last line is the engine's message
        verify_order(all, "failed");
        QCOMPARE(last_line(of(all, "failed").front().text), expected);
        QVERIFY(of(all, "result").empty());
    }

    void unopenable_catalogue_fails() {
        // GIVEN a catalogue path below a regular file
        write_file(tmp.path() + "/plain", "x");
        OperationWorker job(QFile::encodeName(tmp.path() + "/plain/data/quillmere.db").toStdString(), "baseline",
                            set_id, std::nullopt, source_id);
        // WHEN it runs
        const auto all = run(&job);
        // THEN a failure, and no event ever
        QCOMPARE(all.size(), std::size_t(2));
        QCOMPARE(all[0].signal, QString("failed"));
        QVERIFY(!last_line(all[0].text).isEmpty());
    }

    void backup_stores_no_digest() {
        // GIVEN a backed-up source whose record of b.txt carries a digest, then b.txt changed and e.txt added
        qm::DatabaseManager db(QFile::encodeName(db_path).toStdString());
        qm::BackupEngine(db).run_incremental(set_id, QFile::encodeName(destination).toStdString(), false, source_id);
        qm::sql::Statement(qm::sql::connection(db), "UPDATE files SET sha256 = 'feed' WHERE relative_path = 'b.txt'").run();
        write_file(source_dir + "/b.txt", "bravo changed size");
        write_file(source_dir + "/e.txt", "echo");
        // WHEN the worker backs up
        auto job = worker("incremental", source_id);
        const auto all = run(job.get());
        verify_order(all, "result");
        QCOMPARE(all[all.size() - 2].data["files_copied"].get<int>(), 2);
        // THEN the copied records keep their digest or none: nothing was hashed
        qm::sql::Statement rows(qm::sql::connection(db), "SELECT relative_path, sha256, status FROM files ORDER BY relative_path");
        int seen = 0;
        while (rows.step()) {
            const std::string rel = rows.text_at(0);
            if (rel == "b.txt") {
                // Its size changed: the digest of its earlier content is dropped, none is taken.
                QVERIFY2(rows.is_null(1), rel.c_str());
            } else {
                QVERIFY2(rows.is_null(1), rel.c_str());
            }
            ++seen;
        }
        QCOMPARE(seen, 5);
    }

    void destroying_a_running_worker_waits() {
        // GIVEN a worker that has just started
        auto job = worker("baseline", source_id);
        job->start();
        // WHEN it is destroyed at once
        job.reset();
        // THEN the destructor cancelled and waited (a running QThread would abort here)
        QVERIFY(true);
    }
};

QTEST_MAIN(TestWorkers)
#include "test_workers.moc"

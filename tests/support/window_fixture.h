// SPDX-License-Identifier: GPL-3.0-or-later
// Pieces the window tests share: byte paths for Qt's paths, whole-file reads
// and writes, a window over a temporary application root, and a window over
// a catalogue with one set and one source for running operations.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <memory>
#include <string>

#include "database/manager.h"
#include "database/sqlite.h"
#include "gui/compare_table_model.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "support/fake_dialogs.h"
#include "support/fake_lsblk.h"

namespace qm::test {

// The path's bytes as the file system sees them.
inline std::string bytes(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Writes the whole file, creating its folders; a file that cannot be opened
// fails the test.
inline void write_file(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A whole file's bytes; `missing` when it cannot be read.
inline QByteArray read_bytes(const QString &path, const QByteArray &missing = {}) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return missing;
    return file.readAll();
}

inline QStringList console_lines(const MainWindow &window) {
    return window.console->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The Compare page's table as a user reads it, through its model.
inline int compare_row_count(const MainWindow &window) { return window.compare_table->model()->rowCount(); }
inline QString compare_cell(const MainWindow &window, int row, int column) {
    return window.compare_table->model()->index(row, column).data().toString();
}
// Rows left in the table by an earlier comparison.
inline void fill_compare_table(MainWindow &window, int rows) {
    auto filled = std::make_shared<qm::CompareRows>();
    filled->source_path = "/earlier";
    for (int r = 0; r < rows; ++r) filled->add(qm::CompareStatus::New, "earlier" + std::to_string(r));
    window.compare_model->set_rows(std::move(filled));
}

// Opening its catalogue makes a worker write its default settings, so while
// this lock is held a started worker waits there, before the engine's first
// cancellation poll: a cancel requested meanwhile is seen at that first poll.
class WriteLock {
public:
    explicit WriteLock(sqlite3 *conn) : conn_(conn) { qm::sql::exec(conn_, "BEGIN IMMEDIATE"); }
    ~WriteLock() { qm::sql::exec(conn_, "COMMIT"); }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

private:
    sqlite3 *conn_;
};

// A temporary application root {tmp}/app with its catalogue, scripted dialogs
// and a fake lsblk in {tmp}/bin, first on PATH, that knows no devices. The
// window is built by open(), so that a test can prepare the catalogue first.
struct WindowFixture {
    QTemporaryDir tmp;
    QString bin = tmp.path() + "/bin";
    std::unique_ptr<qm::DatabaseManager> db;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<MainWindow> window;

    WindowFixture() {
        QDir().mkpath(bin);
        lsblk(R"({"blockdevices": []})");
        db = std::make_unique<qm::DatabaseManager>(bytes(tmp.path() + "/app/data/quillmere.db"));
    }
    void lsblk(const std::string &json) { write_fake_lsblk(bytes(bin), json); }
    // A new window on the catalogue, in place of the one before.
    MainWindow &open() {
        window.reset();
        window = std::make_unique<MainWindow>(tmp.path() + "/app", *db, dialogs);
        return *window;
    }
    QStringList console() const { return console_lines(*window); }
};

// For test classes that run operations from the window: each test function
// (and data row) gets its own root below one temporary folder, with
// src/Documents as the source and backup as the destination.
struct OperationWindow {
    QTemporaryDir tmp;
    QString root, source_dir, destination;
    std::int64_t set_id = 0;
    std::int64_t source_id = 0;
    std::unique_ptr<qm::DatabaseManager> db;
    std::shared_ptr<FakeDialogs> dialogs;
    std::unique_ptr<MainWindow> w;

    // From a test class's init().
    void enter_test() {
        QVERIFY(tmp.isValid());
        root = tmp.path() + "/" + QTest::currentTestFunction();
        if (QTest::currentDataTag()) root += QString("_") + QTest::currentDataTag();
        source_dir = root + "/src/Documents";
        destination = root + "/backup";
        QDir().mkpath(destination);
    }
    // From a test class's cleanup().
    void leave_test() {
        w.reset();
        db.reset();
    }
    // The catalogue with the set `name` holding the source folder.
    void make_set(const char *name = "Home") {
        db = std::make_unique<qm::DatabaseManager>(bytes(root + "/data/quillmere.db"));
        set_id = db->create_backup_set(name);
        db->add_source(set_id, bytes(source_dir));
        source_id = db->sources(set_id).at(0)["id"].get<std::int64_t>();
    }
    void open_window() {
        dialogs = std::make_shared<FakeDialogs>();
        w = std::make_unique<MainWindow>(root, *db, dialogs);
    }
    void wait_for_end() { QTRY_VERIFY_WITH_TIMEOUT(!w->worker, 30000); }
    QStringList console_lines() const { return w->console->toPlainText().split('\n'); }
};

}  // namespace qm::test

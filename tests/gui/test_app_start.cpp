// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program as a process: first start in an empty folder creates the
// catalogue beside the executable, later starts change nothing, old catalogues
// are migrated, and a catalogue that cannot be opened ends it with an error.
#include <memory>

#include <sqlite3.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A read-only look at the catalogue with SQLite itself.
class Catalogue {
public:
    explicit Catalogue(const QString &path) {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        if (db_) sqlite3_busy_timeout(db_, 5000);
    }
    ~Catalogue() { sqlite3_close(db_); }
    bool ok() const { return db_ != nullptr; }

    // First column of every row; empty when the statement fails.
    QStringList column(const char *sql, int index = 0) const {
        QStringList out;
        sqlite3_stmt *stmt = nullptr;
        if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return out;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, index)));
        sqlite3_finalize(stmt);
        return out;
    }
    QString setting(const char *key) const {
        const QString sql = QString("SELECT value FROM settings WHERE key = '%1'").arg(key);
        const QStringList rows = column(sql.toUtf8().constData());
        return rows.isEmpty() ? QString() : rows.first();
    }
    QStringList set_columns() const { return column("PRAGMA table_info(backup_sets)", 1); }
    bool exec(const char *sql) { return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3 *db_ = nullptr;
};

const QStringList TEN_COLUMNS = {"id",         "name",           "destination_root", "enabled",      "created_at",
                                 "updated_at", "destination_path", "device_uuid",    "device_label", "device_mount"};

// A copy of the built program alone in a temporary folder.
struct Install {
    QTemporaryDir dir;
    QString exe = dir.path() + "/quillmere";
    QString db = dir.path() + "/data/quillmere.db";

    Install() {
        const QString built = qEnvironmentVariable("QM_BIN_DIR") + "/quillmere";
        if (!QFile::copy(built, exe)) qFatal("cannot copy %s", qPrintable(built));
    }

    std::unique_ptr<QProcess> start() const {
        auto process = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process->setProcessEnvironment(env);
        // Started from elsewhere: the program must find its folder by itself.
        process->setWorkingDirectory(QDir::tempPath());
        process->start(exe, {});
        return process;
    }
};

// Polls until the condition holds or about five seconds have passed.
template <typename Condition>
bool eventually(Condition condition) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        if (condition()) return true;
        QTest::qWait(50);
    }
    return condition();
}

void stop(QProcess &process) {
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace

class TestAppStart : public QObject {
    Q_OBJECT

private slots:
    void first_start_creates_catalogue_and_second_start_changes_nothing() {
        // GIVEN the program alone in an empty folder
        Install install;

        // WHEN it starts
        auto process = install.start();
        QVERIFY(process->waitForStarted(5000));
        QVERIFY2(eventually([&] {
                     return QFileInfo::exists(install.db) &&
                            Catalogue(install.db).setting("hash_mode") == "normal";
                 }),
                 qPrintable(process->readAllStandardError()));
        QCOMPARE(process->state(), QProcess::Running);
        stop(*process);

        // THEN the catalogue has the ten set columns and the default settings
        {
            Catalogue db(install.db);
            QVERIFY(db.ok());
            QCOMPARE(db.set_columns(), TEN_COLUMNS);
            QCOMPARE(db.setting("theme"), QString("dark"));
            QCOMPARE(db.setting("hash_mode"), QString("normal"));
            // Ready a second start: another theme, and hash_mode removed so its
            // reappearance tells that the catalogue was opened again.
            QVERIFY(db.exec("UPDATE settings SET value = 'neutral' WHERE key = 'theme'"));
            QVERIFY(db.exec("DELETE FROM settings WHERE key = 'hash_mode'"));
        }

        // WHEN it starts again
        process = install.start();
        QVERIFY(eventually([&] { return Catalogue(install.db).setting("hash_mode") == "normal"; }));
        QCOMPARE(process->state(), QProcess::Running);
        stop(*process);

        // THEN no column was added and the chosen theme stayed
        Catalogue db(install.db);
        QCOMPARE(db.set_columns(), TEN_COLUMNS);
        QCOMPARE(db.setting("theme"), QString("neutral"));
    }

    void old_catalogue_gets_only_its_missing_columns() {
        // GIVEN a catalogue whose backup_sets has two of the four later columns
        Install install;
        QVERIFY(QDir().mkpath(install.dir.path() + "/data"));
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(install.db).constData(), &raw), SQLITE_OK);
            const char *sql =
                "CREATE TABLE backup_sets (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
                " destination_root TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,"
                " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, destination_path TEXT, device_uuid TEXT);"
                "INSERT INTO backup_sets (name, created_at, updated_at, destination_path)"
                " VALUES ('Photos', 't', 't', '/mnt/a');";
            QCOMPARE(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(raw);
        }

        // WHEN the program starts on it
        auto process = install.start();
        QVERIFY(eventually([&] { return Catalogue(install.db).setting("hash_mode") == "normal"; }));
        stop(*process);

        // THEN the two missing columns follow in order and the row is intact
        Catalogue db(install.db);
        QCOMPARE(db.set_columns(), TEN_COLUMNS);
        QCOMPARE(db.column("SELECT name || ':' || destination_path FROM backup_sets"), QStringList({"Photos:/mnt/a"}));
    }

    void catalogue_that_cannot_open_ends_with_an_error() {
        // GIVEN data/quillmere.db is a folder
        Install install;
        QVERIFY(QDir().mkpath(install.db));

        // WHEN the program starts
        auto process = install.start();
        const bool finished = process->waitForFinished(10000);
        if (!finished) stop(*process);

        // THEN it ends by itself with a failure status and says why on stderr
        QVERIFY2(finished, "the program kept running without a catalogue");
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY(process->exitCode() != 0);
        QVERIFY(!process->readAllStandardError().trimmed().isEmpty());
    }
};

QTEST_MAIN(TestAppStart)
#include "test_app_start.moc"

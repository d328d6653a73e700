// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue store: schema, migration, defaults, the interface's reads and
// writes, failure behaviour and the timestamp form.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "support/scoped_zone.h"

namespace fs = std::filesystem;
using qm::DatabaseManager;
using qm::Record;
using qm::test::ScopedZone;

namespace {

// Each test gets a fresh temporary folder; db_path points into a "data" subfolder that does not
// exist yet, so opening the store also has to create it.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qm-db-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db_path = (dir / "data" / "quillmere.db").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // One column of a query, as text, in row order.
    static std::vector<std::string> column(sqlite3 *db, const std::string &sql, const char *name) {
        std::vector<std::string> out;
        for (const Record &r : qm::sql::query(db, sql)) {
            const Record &v = r[name];
            // Non-text values are written out with dump(), so an integer result such as
            // foreign_keys 1 compares as "1".
            out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        }
        return out;
    }
    static std::int64_t count(sqlite3 *db, const std::string &table) {
        // The table name is pasted into the SQL; every caller passes a fixed name.
        return qm::sql::query(db, "SELECT count(*) AS n FROM " + table).at(0)["n"].get<std::int64_t>();
    }
    // "name TYPE [NOT NULL] [DEFAULT x] [PK]" per column, from the catalogue itself.
    static std::vector<std::string> columns_of(sqlite3 *db, const std::string &table) {
        std::vector<std::string> out;
        for (const Record &c : qm::sql::query(db, "PRAGMA table_info(" + table + ")")) {
            std::string s = c["name"].get<std::string>() + " " + c["type"].get<std::string>();
            if (c["notnull"] == 1) s += " NOT NULL";
            if (!c["dflt_value"].is_null()) s += " DEFAULT " + c["dflt_value"].get<std::string>();
            // pk is 1 for the column of a single-column primary key.
            if (c["pk"] == 1) s += " PK";
            out.push_back(s);
        }
        return out;
    }
    static std::vector<std::string> keys(const Record &row) {
        std::vector<std::string> out;
        // Keys in iteration order, which lets tests check that a row's columns come back in table
        // order.
        for (auto it = row.begin(); it != row.end(); ++it) out.push_back(it.key());
        return out;
    }

    fs::path dir;
    std::string db_path;
};

// backup_sets columns in the order a new catalogue has them; the four destination and device
// columns come last.
const std::vector<std::string> SET_COLUMNS = {"id",         "name",             "destination_root", "enabled",
                                              "created_at", "updated_at",       "destination_path", "device_uuid",
                                              "device_label", "device_mount"};

TEST_F(Catalogue, NewCatalogueHasSchemaDefaultsAndSettings) {
    // GIVEN no folder and no file
    // WHEN the store opens
    DatabaseManager db(db_path);

    // THEN the folder and file exist, in WAL mode with foreign keys on
    EXPECT_TRUE(fs::exists(db_path));
    // The path is kept exactly as passed to the constructor.
    EXPECT_EQ(db.db_path, db_path);
    EXPECT_EQ(column(qm::sql::connection(db), "PRAGMA journal_mode", "journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(column(qm::sql::connection(db), "PRAGMA foreign_keys", "foreign_keys"), std::vector<std::string>{"1"});
    // sqlite_sequence is left out because AUTOINCREMENT makes SQLite create it; the other tables
    // must appear in the order listed.
    EXPECT_EQ(column(qm::sql::connection(db), "SELECT name FROM sqlite_master WHERE type='table' AND name!='sqlite_sequence'", "name"),
              (std::vector<std::string>{"settings", "backup_sets", "sources", "exclusions", "files", "backup_runs",
                                        "schedules"}));

    // Expected columns of each table, written in the form columns_of produces.
    struct Table { const char *name; std::vector<std::string> columns; };
    const Table tables[] = {
        {"settings", {"key TEXT PK", "value TEXT NOT NULL"}},
        {"backup_sets",
         {"id INTEGER PK", "name TEXT NOT NULL", "destination_root TEXT NOT NULL DEFAULT ''",
          "enabled INTEGER NOT NULL DEFAULT 1", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
          "destination_path TEXT", "device_uuid TEXT", "device_label TEXT", "device_mount TEXT"}},
        {"sources",
         {"id INTEGER PK", "backup_set_id INTEGER NOT NULL", "source_path TEXT NOT NULL", "label TEXT",
          "enabled INTEGER NOT NULL DEFAULT 1"}},
        {"exclusions",
         {"id INTEGER PK", "backup_set_id INTEGER", "pattern TEXT NOT NULL", "enabled INTEGER NOT NULL DEFAULT 1"}},
        {"files",
         {"id INTEGER PK", "backup_set_id INTEGER NOT NULL", "source_id INTEGER NOT NULL",
          "relative_path TEXT NOT NULL", "size INTEGER NOT NULL DEFAULT 0", "mtime REAL NOT NULL DEFAULT 0",
          "sha256 TEXT", "status TEXT NOT NULL DEFAULT 'BASELINE'", "last_seen TEXT NOT NULL", "last_backup TEXT"}},
        {"backup_runs",
         {"id INTEGER PK", "backup_set_id INTEGER NOT NULL", "mode TEXT NOT NULL", "started_at TEXT NOT NULL",
          "ended_at TEXT", "files_scanned INTEGER NOT NULL DEFAULT 0", "files_new INTEGER NOT NULL DEFAULT 0",
          "files_modified INTEGER NOT NULL DEFAULT 0", "files_unchanged INTEGER NOT NULL DEFAULT 0",
          "files_missing INTEGER NOT NULL DEFAULT 0", "bytes_copied INTEGER NOT NULL DEFAULT 0",
          "errors INTEGER NOT NULL DEFAULT 0", "report_json TEXT"}},
        {"schedules",
         {"id INTEGER PK", "backup_set_id INTEGER", "scope TEXT NOT NULL DEFAULT 'set'",
          "mode TEXT NOT NULL DEFAULT 'incremental'", "frequency TEXT NOT NULL DEFAULT 'daily'",
          "time_of_day TEXT NOT NULL DEFAULT '02:00'", "enabled INTEGER NOT NULL DEFAULT 0"}},
    };
    // Each table's columns must match name, type, NOT NULL, default and key exactly and in order.
    for (const auto &t : tables) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(columns_of(qm::sql::connection(db), t.name), t.columns);
    }

    // Foreign keys: table.from -> parent(to) ON DELETE
    std::vector<std::string> fks;
    for (const char *t : {"sources", "exclusions", "files", "backup_runs", "schedules"})
        for (const Record &fk : qm::sql::query(qm::sql::connection(db), std::string("PRAGMA foreign_key_list(") + t + ")"))
            fks.push_back(std::string(t) + "." + fk["from"].get<std::string>() + "->" +
                          fk["table"].get<std::string>() + "(" + fk["to"].get<std::string>() + ") " +
                          fk["on_delete"].get<std::string>());
    std::sort(fks.begin(), fks.end());
    EXPECT_EQ(fks, (std::vector<std::string>{
                       "backup_runs.backup_set_id->backup_sets(id) CASCADE",
                       "exclusions.backup_set_id->backup_sets(id) CASCADE",
                       "files.backup_set_id->backup_sets(id) CASCADE",
                       "files.source_id->sources(id) CASCADE",
                       "schedules.backup_set_id->backup_sets(id) CASCADE",
                       "sources.backup_set_id->backup_sets(id) CASCADE",
                   }));

    // Unique constraints (other than primary keys)
    std::vector<std::string> uniques;
    for (const char *t : {"settings", "backup_sets", "sources", "exclusions", "files"})
        for (const Record &ix : qm::sql::query(qm::sql::connection(db), std::string("PRAGMA index_list(") + t + ")")) {
            // origin "u" marks an index SQLite made for a UNIQUE constraint; those for primary
            // keys or from CREATE INDEX are skipped.
            if (ix["origin"] != "u") continue;
            std::string cols;
            for (const Record &c :
                 qm::sql::query(qm::sql::connection(db), "PRAGMA index_info(" + ix["name"].get<std::string>() + ")"))
                cols += (cols.empty() ? "" : ",") + c["name"].get<std::string>();
            uniques.push_back(std::string(t) + "(" + cols + ")");
        }
    std::sort(uniques.begin(), uniques.end());
    EXPECT_EQ(uniques, (std::vector<std::string>{"backup_sets(name)", "files(source_id,relative_path)",
                                                 "sources(backup_set_id,source_path)"}));

    // Default settings, in insertion order
    EXPECT_EQ(column(qm::sql::connection(db), "SELECT * FROM settings", "key"), (std::vector<std::string>{"theme", "hash_mode"}));
    EXPECT_EQ(db.setting("theme"), "dark");
    EXPECT_EQ(db.setting("hash_mode"), "normal");
    // An unknown key gives nullopt, or the fallback argument when one is passed.
    EXPECT_EQ(db.setting("missing"), std::nullopt);
    EXPECT_EQ(db.setting("missing", "fallback"), "fallback");

    // A new set: ten columns in order, typed, empty root, null destination and device.
    const std::int64_t id = db.create_backup_set("Home");
    // backup_set returns an optional row; an id never handed out, such as id + 100, gives an empty
    // one.
    const auto row = db.backup_set(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(keys(*row), SET_COLUMNS);
    EXPECT_TRUE((*row)["id"].is_number_integer());
    EXPECT_EQ((*row)["name"], "Home");
    EXPECT_EQ((*row)["destination_root"], "");
    EXPECT_EQ((*row)["enabled"], 1);
    // Both stamps come from one creation, so they are equal on a new row.
    EXPECT_EQ((*row)["created_at"], (*row)["updated_at"]);
    for (const char *c : {"destination_path", "device_uuid", "device_label", "device_mount"})
        EXPECT_TRUE((*row)[c].is_null()) << c;
    EXPECT_FALSE(db.backup_set(id + 100));

    // Ids are never handed out twice.
    db.delete_backup_set(id);
    // After id is deleted, a new set of the same name gets a larger id, not the freed one.
    EXPECT_GT(db.create_backup_set("Home"), id);
}

TEST_F(Catalogue, ReopeningChangesNothing) {
    // GIVEN a catalogue with a non-default theme and one set
    {
        DatabaseManager db(db_path);
        // Two writes to one key leave one row holding the later value.
        db.set_setting("theme", "python");
        db.set_setting("theme", "neutral");  // upsert replaces
        db.create_backup_set("Work");
    }
    // WHEN it is opened again
    DatabaseManager db(db_path);
    // THEN nothing is added or overwritten
    EXPECT_EQ(db.setting("theme"), "neutral");
    EXPECT_EQ(db.setting("hash_mode"), "normal");
    // Exactly two rows means reopening neither re-added the defaults nor reset theme.
    EXPECT_EQ(count(qm::sql::connection(db), "settings"), 2);
    EXPECT_EQ(column(qm::sql::connection(db), "PRAGMA table_info(backup_sets)", "name"), SET_COLUMNS);
    ASSERT_EQ(db.backup_sets().size(), 1u);
    EXPECT_EQ(db.backup_sets()[0]["name"], "Work");
}

TEST_F(Catalogue, MigrationAppendsOnlyMissingColumnsInOrder) {
    // GIVEN an older catalogue that has two of the four columns, and a row
    fs::create_directories(dir / "data");
    {
        // Opened with SQLite directly, so this layout is written without the store's schema code.
        // device_label comes before destination_path here, the reverse of a new catalogue.
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
        qm::sql::exec(raw,
                      "CREATE TABLE backup_sets (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
                      " destination_root TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,"
                      " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, device_label TEXT,"
                      " destination_path TEXT);"
                      "INSERT INTO backup_sets(name, created_at, updated_at, device_label, destination_path)"
                      " VALUES('Old', 't0', 't0', 'LBL', '/mnt/old');");
        sqlite3_close(raw);
    }
    // WHEN the store opens it
    DatabaseManager db(db_path);
    // THEN only device_uuid and device_mount are appended, in that order
    EXPECT_EQ(column(qm::sql::connection(db), "PRAGMA table_info(backup_sets)", "name"),
              (std::vector<std::string>{"id", "name", "destination_root", "enabled", "created_at", "updated_at",
                                        "device_label", "destination_path", "device_uuid", "device_mount"}));
    // The old row keeps its values; the appended columns are null in it.
    const Record row = db.backup_sets().at(0);
    EXPECT_EQ(row["device_label"], "LBL");
    EXPECT_EQ(row["destination_path"], "/mnt/old");
    EXPECT_TRUE(row["device_uuid"].is_null());
    EXPECT_TRUE(row["device_mount"].is_null());
    // The settings table did not exist in the old file, so opening created it with its defaults.
    EXPECT_EQ(db.setting("theme"), "dark");
}

TEST_F(Catalogue, ConstraintFailuresStoreNothingAndLeaveNoTransaction) {
    DatabaseManager db(db_path);
    const std::int64_t set = db.create_backup_set("Home");
    // 42 past the only set's id, so no set has it.
    const std::int64_t unknown = set + 42;

    // Each case pairs an action with SQLite's expected message and the table that must not grow.
    struct Case { const char *name; std::function<void()> action; const char *message; const char *table; };
    const Case cases[] = {
        {"duplicate set name", [&] { db.create_backup_set("Home"); }, "UNIQUE constraint failed: backup_sets.name",
         "backup_sets"},
        {"source of unknown set", [&] { db.add_source(unknown, "/data"); }, "FOREIGN KEY constraint failed",
         "sources"},
        {"exclusion of unknown set", [&] { db.add_exclusion(unknown, "*.tmp"); }, "FOREIGN KEY constraint failed",
         "exclusions"},
    };
    // Each case must throw DatabaseError with SQLite's message and the code SQLITE_CONSTRAINT, add
    // no row to its table, and leave the connection in autocommit, meaning the failed write left
    // no transaction open.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = count(qm::sql::connection(db), c.table);
        try {
            c.action();
            ADD_FAILURE() << "no error";
        } catch (const qm::DatabaseError &e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.code, SQLITE_CONSTRAINT);
        }
        EXPECT_EQ(count(qm::sql::connection(db), c.table), before);
        EXPECT_TRUE(sqlite3_get_autocommit(qm::sql::connection(db)));
    }

    // Names differing only in case are distinct sets, listed next to each other.
    db.create_backup_set("home");
    db.create_backup_set("beta");
    db.create_backup_set("Alpha");
    std::vector<std::string> names;
    for (const Record &r : db.backup_sets()) names.push_back(r["name"]);
    // The order ignores case ("Alpha", "beta", "Home"), and the two names that tie that way keep
    // "Home" before "home".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Home", "home"}));

    // Updates and deletes of unknown ids are no error.
    EXPECT_NO_THROW(db.set_destination(unknown, "/x"));
    EXPECT_NO_THROW(db.delete_backup_set(unknown));
    EXPECT_NO_THROW(db.remove_source(unknown));
    EXPECT_NO_THROW(db.remove_exclusion(unknown));
}

TEST_F(Catalogue, SourcesLabelsAndOrder) {
    struct Case { const char *name; std::string path; std::string label; };
    // The label is the last path component with trailing slashes ignored: "/home/u/Documents/"
    // gives "Documents". The root, however written, gives "/", a path with no components gives "",
    // ".." is kept rather than resolved, and non-UTF-8 bytes pass through.
    const Case cases[] = {
        {"plain", "/home/u/Documents", "Documents"},
        {"trailing slash", "/home/u/Documents/", "Documents"},
        {"root", "/", "/"},
        {"doubled root", "//", "/"},
        {"relative", "photos/2024", "2024"},
        {"relative without components", ".", ""},
        {"empty", "", ""},
        {"parent component kept", "/a/..", ".."},
        {"not UTF-8", "/srv/\xff\xfe", "\xff\xfe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::source_label(c.path), c.label);
    }

    DatabaseManager db(db_path);
    const std::int64_t set = db.create_backup_set("S");
    // "/data/photos" is added twice; the second add stores nothing and raises no error.
    for (const char *p : {"/data/photos", "/data/photos/", "/data/Zeta", "/data/photos", "/"}) db.add_source(set, p);
    db.add_source(set, std::string("/data/\xc3\x28 bad"));

    // The same text twice is one row; with and without "/" are two; byte order.
    std::vector<std::string> paths, labels;
    for (const Record &r : db.sources(set)) {
        paths.push_back(r["source_path"]);
        labels.push_back(r["label"]);
    }
    // Byte order: "/data/Zeta" sorts before "/data/photos" because 'Z' is 0x5A and 'p' 0x70,
    // "/data/photos" precedes "/data/photos/" as its prefix, and the path with byte 0xC3 comes
    // last.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/data/Zeta", "/data/photos", "/data/photos/",
                                               "/data/\xc3\x28 bad"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"/", "Zeta", "photos", "photos", "\xc3\x28 bad"}));
    const Record first = db.sources(set).at(0);
    // A source row has these five columns in this order, with enabled 1 on a new row.
    EXPECT_EQ(keys(first), (std::vector<std::string>{"id", "backup_set_id", "source_path", "label", "enabled"}));
    EXPECT_EQ(first["backup_set_id"], set);
    EXPECT_EQ(first["enabled"], 1);
}

// Two folders of one name would be backed up into the same DEST/NAME.
TEST_F(Catalogue, SecondFolderWithTheSameNameIsRefused) {
    DatabaseManager db(db_path);
    const std::int64_t set = db.create_backup_set("S");
    const std::int64_t other_set = db.create_backup_set("T");
    db.add_source(set, "/home1/docs");
    // Folder names are compared within one set and with case; a path naming the same folder apart
    // from a trailing slash is accepted.
    struct Case { const char *name; std::int64_t set; std::string path; bool refused; };
    const Case cases[] = {
        {"same name, other folder", set, "/home2/docs", true},
        {"same name with a trailing slash", set, "/home2/docs/", true},
        {"same folder again", set, "/home1/docs", false},
        {"same folder written with a slash", set, "/home1/docs/", false},
        {"name differing in case", set, "/home2/Docs", false},
        {"same name in another set", other_set, "/home2/docs", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = db.sources(c.set).size();
        try {
            db.add_source(c.set, c.path);
            EXPECT_FALSE(c.refused) << "no error";
        } catch (const qm::RequestError &e) {
            EXPECT_TRUE(c.refused) << e.what();
            // rfind(prefix, 0) == 0 checks that the message starts with this text; what follows it
            // is not fixed.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot add " + c.path + ": the source /home1/docs of this backup "
                                                  "set has the same folder name 'docs'", 0),
                      0u)
                << e.what();
            // A refused path adds no row.
            EXPECT_EQ(db.sources(c.set).size(), before);
        }
    }
    // For a third "docs" path, both rows with that folder name are reported, the plain one and the
    // one written with a slash, in that order.
    EXPECT_EQ(db.sources_sharing_folder_name(set, "/home3/docs"),
              (std::vector<std::string>{"/home1/docs", "/home1/docs/"}));
}

TEST_F(Catalogue, ExclusionsIncludeGlobalRowsInByteOrder) {
    DatabaseManager db(db_path);
    const std::int64_t a = db.create_backup_set("A");
    const std::int64_t b = db.create_backup_set("B");
    db.add_exclusion(a, "b*");
    db.add_exclusion(a, "B*");
    db.add_exclusion(a, "b*");  // duplicates are stored
    db.add_exclusion(b, "only-b");
    // nullopt stores a global row whose backup_set_id is null.
    db.add_exclusion(std::nullopt, "_global");

    // One set's exclusion patterns in the order exclusions() returns them.
    auto patterns = [&](std::int64_t set) {
        std::vector<std::string> out;
        for (const Record &r : db.exclusions(set)) out.push_back(r["pattern"]);
        return out;
    };
    // Byte order again: "B*" (0x42) before "_global" (0x5F) before "b*" (0x62); the global row
    // appears in both sets' lists.
    EXPECT_EQ(patterns(a), (std::vector<std::string>{"B*", "_global", "b*", "b*"}));
    EXPECT_EQ(patterns(b), (std::vector<std::string>{"_global", "only-b"}));
    const Record global = db.exclusions(b).at(0);
    EXPECT_EQ(keys(global), (std::vector<std::string>{"id", "backup_set_id", "pattern", "enabled"}));
    // The global row is the first of set b, and its set id reads back as null.
    EXPECT_TRUE(global["backup_set_id"].is_null());

    // Removing the global row through one set removes it for all.
    db.remove_exclusion(global["id"].get<std::int64_t>());
    EXPECT_EQ(patterns(a), (std::vector<std::string>{"B*", "b*", "b*"}));
    EXPECT_EQ(patterns(b), (std::vector<std::string>{"only-b"}));
}

TEST_F(Catalogue, DeletesCascade) {
    // GIVEN two sets, each with two sources, files, exclusions, runs and schedules, and one global exclusion
    DatabaseManager db(db_path);
    const std::int64_t a = db.create_backup_set("A");
    const std::int64_t b = db.create_backup_set("B");
    db.add_exclusion(std::nullopt, "*.tmp");
    for (std::int64_t set : {a, b}) {
        db.add_source(set, "/one");
        db.add_source(set, "/two");
        db.add_exclusion(set, "*.bak");
        // Each source gets the same two relative paths; files are unique only per (source_id,
        // relative_path), so the pairs do not clash.
        for (const Record &src : db.sources(set)) {
            for (const char *rel : {"x.txt", "y/z.txt"}) {
                // Rows go in through a prepared statement; bind returns the statement, so the
                // calls chain before run().
                qm::sql::Statement st(qm::sql::connection(db),
                                      "INSERT INTO files(backup_set_id, source_id, relative_path, last_seen) "
                                      "VALUES(?, ?, ?, 'now')");
                st.bind(1, set).bind(2, src["id"].get<std::int64_t>()).bind(3, rel).run();
            }
        }
        // One run and one schedule per set, with every other column left at its default.
        qm::sql::Statement run(qm::sql::connection(db), "INSERT INTO backup_runs(backup_set_id, mode, started_at) VALUES(?, 'x', 't')");
        run.bind(1, set).run();
        qm::sql::Statement sched(qm::sql::connection(db), "INSERT INTO schedules(backup_set_id) VALUES(?)");
        sched.bind(1, set).run();
    }
    // Counts one set's rows in a table. The global exclusion has a null set id, so it is never
    // counted here.
    auto rows_of = [&](const char *table, std::int64_t set) {
        qm::sql::Statement st(qm::sql::connection(db), std::string("SELECT count(*) FROM ") + table + " WHERE backup_set_id=?");
        st.bind(1, set).step();
        return st.int_at(0);
    };

    // WHEN one source of B is removed
    db.remove_source(db.sources(b).at(0)["id"].get<std::int64_t>());
    // THEN only its file records go with it
    EXPECT_EQ(rows_of("sources", b), 1);
    // Two sources with two files each gave B four files; the removed source takes its two with it.
    EXPECT_EQ(rows_of("files", b), 2);
    EXPECT_EQ(rows_of("exclusions", b), 1);
    EXPECT_EQ(rows_of("files", a), 4);

    // WHEN set A is deleted
    db.delete_backup_set(a);
    // THEN everything of A goes; B and the global exclusion stay
    struct Left { const char *table; std::int64_t of_b; };
    // After A is gone, B keeps its one remaining source, its two files and one of each other row.
    for (const Left &t : {Left{"sources", 1}, Left{"exclusions", 1}, Left{"files", 2}, Left{"backup_runs", 1},
                          Left{"schedules", 1}}) {
        SCOPED_TRACE(t.table);
        EXPECT_EQ(rows_of(t.table, a), 0);
        EXPECT_EQ(rows_of(t.table, b), t.of_b);
    }
    // B's own exclusion plus the global one, which survived A's deletion.
    EXPECT_EQ(db.exclusions(b).size(), 2u);
    EXPECT_EQ(db.backup_sets().size(), 1u);
}

TEST_F(Catalogue, SetDestinationStoresNullForEmptyDeviceTexts) {
    DatabaseManager db(db_path);
    const std::int64_t set = db.create_backup_set("S");

    // Path, device uuid, label and mount point go into the four columns of those names.
    db.set_destination(set, "/media/usb/backup", "1234-ABCD", "USB", "/media/usb");
    Record row = *db.backup_set(set);
    EXPECT_EQ(row["destination_path"], "/media/usb/backup");
    EXPECT_EQ(row["device_uuid"], "1234-ABCD");
    EXPECT_EQ(row["device_label"], "USB");
    EXPECT_EQ(row["device_mount"], "/media/usb");

    // An empty path stays empty text; empty device texts become null.
    db.set_destination(set, "");
    row = *db.backup_set(set);
    EXPECT_TRUE(row["destination_path"].is_string());
    EXPECT_EQ(row["destination_path"], "");
    for (const char *c : {"device_uuid", "device_label", "device_mount"}) EXPECT_TRUE(row[c].is_null()) << c;
    // destination_root is a separate column that set_destination leaves at its empty default.
    EXPECT_EQ(row["destination_root"], "");
}

TEST_F(Catalogue, RowsKeepStorageClassesAndBytes) {
    DatabaseManager db(db_path);
    const std::int64_t set = db.create_backup_set("S");
    db.add_source(set, "/s");
    const std::int64_t src = db.sources(set).at(0)["id"];
    // The length 9 is given, so the string keeps the NUL byte and the "z" after it instead of
    // stopping at the NUL.
    const std::string odd = std::string("caf\xc3\xa9/\xff\x00z", 9);  // non-UTF-8 and an embedded NUL
    qm::sql::Statement ins(qm::sql::connection(db),
                           "INSERT INTO files(backup_set_id, source_id, relative_path, size, mtime, last_seen) "
                           "VALUES(?, ?, ?, ?, ?, ?)");
    // size is bound from a size_t and mtime from a double with a fraction, so the read back checks
    // that the integer and real storage classes survive.
    ins.bind(1, set).bind(2, src).bind(3, odd).bind(4, std::size_t{5}).bind(5, 1714567890.25).bind(6, "t").run();

    const Record row = qm::sql::query(qm::sql::connection(db), "SELECT relative_path, size, mtime, sha256 FROM files").at(0);
    EXPECT_EQ(row["relative_path"].get<std::string>(), odd);
    EXPECT_TRUE(row["size"].is_number_integer());
    EXPECT_EQ(row["size"], 5);
    EXPECT_TRUE(row["mtime"].is_number_float());
    // 0.25 is exact in binary, so exact comparison holds.
    EXPECT_EQ(row["mtime"].get<double>(), 1714567890.25);
    EXPECT_TRUE(row["sha256"].is_null());
}

TEST_F(Catalogue, WriteWhileLockedFailsAndLeavesNoTransaction) {
    DatabaseManager db(db_path);
    // GIVEN another connection holding the write lock
    DatabaseManager other(db_path);
    // BEGIN IMMEDIATE takes the write lock at once; the insert gives the holder uncommitted work.
    qm::sql::exec(qm::sql::connection(other), "BEGIN IMMEDIATE");
    qm::sql::exec(qm::sql::connection(other), "INSERT INTO settings(key, value) VALUES('held', 'x')");

    // WHEN this store writes, THEN it fails after the busy wait with SQLite's message
    try {
        // The write waits out this store's busy timeout and then fails with SQLite's own message
        // and SQLITE_BUSY.
        db.create_backup_set("Blocked");
        ADD_FAILURE() << "no error";
    } catch (const qm::DatabaseError &e) {
        EXPECT_STREQ(e.what(), "database is locked");
        EXPECT_EQ(e.code, SQLITE_BUSY);
    }
    // Autocommit afterwards shows the failed write left no transaction open.
    EXPECT_TRUE(sqlite3_get_autocommit(qm::sql::connection(db)));

    // Closing the holder rolls its work back; this store then writes normally.
    other.close();
    other.close();  // idempotent
    // The holder's uncommitted "held" row was rolled back when it closed.
    EXPECT_EQ(db.setting("held"), std::nullopt);
    db.create_backup_set("Free");
    EXPECT_EQ(db.backup_sets().size(), 1u);
}

TEST_F(Catalogue, CloseRollsBackUncommittedWork) {
    {
        DatabaseManager db(db_path);
        // An explicit BEGIN keeps the insert uncommitted until close.
        qm::sql::exec(qm::sql::connection(db), "BEGIN");
        qm::sql::exec(qm::sql::connection(db), "INSERT INTO settings(key, value) VALUES('pending', 'x')");
        db.close();
        // close() drops the connection, which then reads as nullptr.
        EXPECT_EQ(qm::sql::connection(db), nullptr);
    }
    DatabaseManager db(db_path);
    EXPECT_EQ(db.setting("pending"), std::nullopt);
}

TEST_F(Catalogue, OpenFailuresReachTheCaller) {
    // A file where the folder should be
    fs::create_directories(dir);
    { std::FILE *f = std::fopen((dir / "blocker").c_str(), "w"); std::fclose(f); }
    // The folder cannot be made because "blocker" is a file, reported as SystemError; a folder at
    // the file's own path instead fails inside SQLite, as DatabaseError.
    EXPECT_THROW(DatabaseManager((dir / "blocker" / "quillmere.db").string()), qm::SystemError);
    // A folder where the file should be
    fs::create_directories(dir / "data" / "quillmere.db");
    EXPECT_THROW(DatabaseManager{db_path}, qm::DatabaseError);
}

// SQLite says only "unable to open database file" or "attempt to write a
// readonly database"; the user needs the path and what is wrong with it.
TEST_F(Catalogue, OpenFailuresNameThePathAndTheCause) {
    const std::string mount = (dir / "ro").string();
    fs::create_directories(mount);
    // Mounting tmpfs needs privilege; when it fails, mounted is false and only the folder case
    // runs.
    const bool mounted = ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (mounted) {
        // existing.db is made while the mount is still writable, and the mount is then remounted
        // read-only.
        DatabaseManager(mount + "/existing.db").close();
        ::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    }
    struct Case { const char *name; std::string path; std::string cause; bool needs_mount; };
    const Case cases[] = {
        {"a folder", (dir / "folder.db").string(), "it is a folder, not a catalogue file", false},
        {"new file on a read-only mount", mount + "/new.db", "its folder " + mount + " is on a read-only file system",
         true},
        {"existing file on a read-only mount", mount + "/existing.db", "the file is on a read-only file system", true},
    };
    fs::create_directories(dir / "folder.db");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_mount && !mounted) continue;  // no mounts allowed here
        try {
            DatabaseManager db(c.path);
            ADD_FAILURE() << "opened";
        } catch (const qm::DatabaseError &e) {
            // The whole message is fixed: the path as given, then the cause.
            EXPECT_EQ(std::string(e.what()), "Cannot open the catalogue " + c.path + ": " + c.cause);
        }
    }
    // MNT_DETACH unmounts even while something still holds the mount.
    if (mounted) ::umount2(mount.c_str(), MNT_DETACH);
    // The skip comes last, after the folder case has been checked.
    if (!mounted) GTEST_SKIP() << "tmpfs cannot be mounted here: read-only cases not run";
}

// Another connection that holds the write lock with a write in progress, as
// a backup does from its first record to its end.
struct WriteLockHolder {
    // UPDATE SET value = value changes no data but gives the transaction a write in progress, not
    // just a reserved lock.
    explicit WriteLockHolder(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
        qm::sql::exec(conn, "BEGIN IMMEDIATE; UPDATE settings SET value = value;");
    }
    // Rolling back before closing leaves the catalogue as it was.
    ~WriteLockHolder() {
        sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(conn);
    }
    // Starts null; sqlite3_open sets it.
    sqlite3 *conn = nullptr;
};

TEST_F(Catalogue, CompleteCatalogueOpensAndReadsWhileAnotherConnectionWrites) {
    // GIVEN a complete catalogue with a set, and another connection holding the write lock
    {
        DatabaseManager first(db_path);
        first.create_backup_set("Documents");
    }
    WriteLockHolder holder(db_path);

    // WHEN a store opens beside it and reads
    std::optional<DatabaseManager> db;
    // create = false opens only an existing catalogue; emplace inside ASSERT_NO_THROW keeps the
    // store alive for the reads below.
    ASSERT_NO_THROW(db.emplace(db_path, qm::OpenOptions{.create = false}));

    // THEN the reads work; only a write waits for the lock and fails
    EXPECT_EQ(db->backup_sets().size(), 1u);
    EXPECT_EQ(db->setting("theme", ""), "dark");
    // With a busy timeout of 0 the write fails at once instead of waiting on the holder.
    db->set_busy_timeout(0);
    EXPECT_THROW(db->create_backup_set("Other"), qm::DatabaseError);
}

TEST_F(Catalogue, MissingEmptyOrDamagedCatalogueIsSaidAndKept) {
    fs::create_directories(dir / "data");
    struct Case {
        const char *name;
        std::string path;
        std::optional<std::string> bytes;  // none: no file
        bool create;
        const char *says;
        // Defaults to true; the junk case expects SQLite's own message, which is not checked for
        // the path.
        bool names_path = true;
    };
    const std::string junk = "THIS IS NOT A CATALOGUE, JUST JUNK" + std::string(5000, 'j');
    const Case cases[] = {
        {"missing, reading", (dir / "typo" / "nothere.db").string(), std::nullopt, false, "No catalogue at "},
        {"empty, reading", (dir / "data" / "empty.db").string(), "", false, "is empty (0 bytes)"},
        {"empty, creating", (dir / "data" / "empty2.db").string(), "", true, "is empty (0 bytes)"},
        {"junk", (dir / "data" / "junk.db").string(), junk, true, "file is not a database", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A case with bytes writes them first; a case with none leaves the path absent, its folder
        // included.
        if (c.bytes) {
            std::FILE *f = std::fopen(c.path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(c.bytes->data(), 1, c.bytes->size(), f);
            std::fclose(f);
        }
        try {
            // Every case must fail with an AppError whose text contains the expected phrase, and
            // also the path where names_path is set.
            DatabaseManager db(c.path, qm::OpenOptions{.create = c.create});
            ADD_FAILURE() << "opened";
        } catch (const qm::AppError &e) {
            const std::string text = e.what();
            if (c.names_path) {
                EXPECT_NE(text.find(c.path), std::string::npos) << text;
            }
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
        // Nothing made, nothing overwritten
        if (!c.bytes) {
            // Opening a missing catalogue for reading creates neither the file nor its folder
            // "typo".
            EXPECT_FALSE(fs::exists(fs::path(c.path).parent_path()));
        } else {
            // An empty or junk file keeps its exact size, so nothing was written into it, even
            // with create set.
            EXPECT_EQ(fs::file_size(c.path), c.bytes->size());
        }
    }
}

TEST_F(Catalogue, CatalogueIsPrivateAndOnlyItsOwnFoldersAreTightened) {
    ::umask(022);
    // Only the read, write and execute bits for owner, group and others; special bits are masked
    // off.
    const auto mode = [](const fs::path &p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
    // GIVEN a folder of the user's (0755) under which the store makes two folders
    fs::permissions(dir, static_cast<fs::perms>(0755));
    // Neither "made" nor "deeper" exists yet; the store creates both.
    const fs::path made = dir / "made" / "deeper";
    {
        DatabaseManager db((made / "c.db").string());
        db.create_backup_set("S");
    }
    // THEN the file and its companions are 0600, the folders it made 0700, the user's folder as it was
    EXPECT_EQ(mode(made / "c.db"), 0600u);
    // The -wal and -shm files may be gone once the store has closed, so each is checked only if
    // present.
    for (const char *companion : {"c.db-wal", "c.db-shm"})
        if (fs::exists(made / companion)) {
            EXPECT_EQ(mode(made / companion), 0600u) << companion;
        }
    EXPECT_EQ(mode(made), 0700u);
    EXPECT_EQ(mode(dir / "made"), 0700u);
    // The user's own folder keeps 0755 although the store created folders beneath it.
    EXPECT_EQ(mode(dir), 0755u);

    // GIVEN an older catalogue left 0644, with its companions, in a 0755 folder
    const fs::path old = dir / "old";
    fs::create_directory(old);
    fs::permissions(old, static_cast<fs::perms>(0755));
    {
        DatabaseManager db((old / "c.db").string());
        db.create_backup_set("S");
        // The files are loosened to 0644 while the first store still holds them open.
        for (const char *name : {"c.db", "c.db-wal", "c.db-shm"})
            if (fs::exists(old / name)) fs::permissions(old / name, static_cast<fs::perms>(0644));
        // WHEN it is opened again while the first store keeps the companions there
        DatabaseManager again((old / "c.db").string());
        for (const char *name : {"c.db", "c.db-wal", "c.db-shm"})
            if (fs::exists(old / name)) {
                EXPECT_EQ(mode(old / name), 0600u) << name;
            }
        // THEN a folder named by the user stays as it is; the program's own is tightened
        EXPECT_EQ(mode(old), 0755u);
        // own_folder marks the folder as the program's own, and only then is it tightened to 0700.
        DatabaseManager own((old / "c.db").string(), qm::OpenOptions{.own_folder = true});
        EXPECT_EQ(mode(old), 0700u);
    }
}

TEST_F(Catalogue, FullCatalogueNamesItsPathAndTheFullDisk) {
    DatabaseManager db(db_path);
    const std::int64_t set = db.create_backup_set("S");
    // SQLite's own page limit stands for a full file system here.
    qm::sql::exec(qm::sql::connection(db), "PRAGMA max_page_count = 1");
    // The file's current page count becomes the cap, so the next insert that needs another page
    // fails with SQLITE_FULL.
    const std::int64_t pages = qm::sql::query(qm::sql::connection(db), "PRAGMA page_count").at(0)["page_count"].get<std::int64_t>();
    qm::sql::exec(qm::sql::connection(db), ("PRAGMA max_page_count = " + std::to_string(pages)).c_str());
    try {
        // 10,000 rows of over 500 bytes each cannot fit in the pages already there, so the loop
        // ends in an error long before it finishes.
        for (int i = 0; i < 10000; ++i) db.add_exclusion(set, std::string(500, 'x') + std::to_string(i));
        ADD_FAILURE() << "never full";
    } catch (const qm::DatabaseError &e) {
        const std::string text = e.what();
        EXPECT_EQ(e.code, SQLITE_FULL);
        // canonical resolves any links in the temporary folder's path, so the message is expected
        // to carry the resolved path.
        EXPECT_NE(text.find(fs::canonical(db_path).string()), std::string::npos) << text;
        EXPECT_NE(text.find("disk is full"), std::string::npos) << text;
    }
}

TEST(NowIso, LocalTimeWithOffset) {
    struct Case { const char *zone; const char *offset; };
    const Case cases[] = {
        {"UTC", "+00:00"},
        {"Asia/Kolkata", "+05:30"},
        {"Etc/GMT+5", "-05:00"},  // POSIX sign: five hours west
    };
    // Groups 1 to 6 are the date and time fields, group 7 the offset, e.g. "+05:30".
    const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})([+-]\d{2}:\d{2}))");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone);
        // Each named zone must be installed; UTC needs no file.
        ASSERT_TRUE(std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone) ||
                    std::string(c.zone) == "UTC");
        ScopedZone zone(c.zone);
        // before and after bracket the call, so the instant the stamp encodes must fall between
        // them.
        const std::time_t before = std::time(nullptr);
        const std::string stamp = qm::now_iso();
        const std::time_t after = std::time(nullptr);

        std::smatch m;
        ASSERT_TRUE(std::regex_match(stamp, m, form)) << stamp;
        EXPECT_EQ(m[7].str(), c.offset);
        // The wall-clock fields minus the offset give the current instant.
        std::tm fields{};
        fields.tm_year = std::stoi(m[1]) - 1900;
        fields.tm_mon = std::stoi(m[2]) - 1;
        fields.tm_mday = std::stoi(m[3]);
        fields.tm_hour = std::stoi(m[4]);
        fields.tm_min = std::stoi(m[5]);
        fields.tm_sec = std::stoi(m[6]);
        const std::string off = m[7];
        // For "+05:30": 5 * 3600 + 30 * 60 = 19,800 seconds; a leading "-" makes it negative.
        const long offset = (off[0] == '-' ? -1 : 1) * (std::stol(off.substr(1, 2)) * 3600 + std::stol(off.substr(4, 2)) * 60);
        // timegm reads the fields as UTC, so subtracting the offset turns the local wall-clock
        // time back into the real instant.
        const std::time_t instant = timegm(&fields) - offset;
        EXPECT_GE(instant, before);
        EXPECT_LE(instant, after);
    }
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// Manifest and configuration export: the exact documents, their files, and
// the folder rules of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "common/json_text.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "support/file_size_limit.h"
#include "transport/json_io.h"

namespace fs = std::filesystem;
using qm::DatabaseManager;
using qm::Record;

namespace {

// Each test gets its own folder made by mkdtemp below the system's temporary folder, with the
// catalogue at data/quillmere.db inside it, so tests never share catalogue rows or output files.
class Export : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qm-io-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and returns null on failure; the assertion stops
        // the test before `dir` or the catalogue are set up from a bad pattern.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db.emplace((dir / "data" / "quillmere.db").string());
    }
    void TearDown() override {
        // The manager is destroyed before remove_all deletes the folder that holds its catalogue
        // file.
        db.reset();
        fs::remove_all(dir);
    }

    // Two sets (created out of name order), two sources of the first (added
    // out of path order), own and global exclusions, file records.
    void fill() {
        // Creation order fixes the ids the expected documents hold: "Zeta Set" gets 1 and "alpha"
        // 2; the accented source gets 1 and /data/docs 2; the exclusions are "~*" 1, "*.bak" 2,
        // the global "*.tmp" 3 and "cache/" 4.
        DatabaseManager &d = *db;
        const std::int64_t zeta = d.create_backup_set("Zeta Set");
        const std::int64_t alpha = d.create_backup_set("alpha");
        d.set_setting("theme", "python");
        d.add_source(zeta, "/data/\xc3\x9cn\xc3\xaf" "code");
        d.add_source(zeta, "/data/docs");
        d.set_destination(zeta, "/media/usb/Backups", "1234-ABCD", "USB Stick", "/media/usb");
        d.add_exclusion(zeta, "~*");
        d.add_exclusion(zeta, "*.bak");
        d.add_exclusion(std::nullopt, "*.tmp");
        d.add_exclusion(alpha, "cache/");
        // Both sets get fixed timestamps so the expected text can spell them out instead of the
        // creation moment.
        qm::sql::exec(qm::sql::connection(d),
                      "UPDATE backup_sets SET created_at='2024-05-01T14:03:22+02:00',"
                      " updated_at='2024-05-02T09:00:00+02:00'");

        // Empty optionals reach the INSERT's coalesce calls, so a.txt shows the column defaults in
        // the export: size 0, mtime 0.0 and status BASELINE.
        struct File {
            std::int64_t source;
            const char *rel;
            std::optional<std::int64_t> size;
            std::optional<double> mtime;
            std::optional<std::string> sha, status, last_backup;
        };
        // The rows are inserted out of order on purpose. The manifest sorts them by source id and
        // then by bytes, giving B.txt (0x42), a.txt (0x61), b.txt (0x62), then the name starting
        // with byte 0xc3, and after them source 2's Z.txt.
        const File files[] = {
            {1, "b.txt", 12, 1714567890.0, "ab12", "BACKED_UP", "2024-05-02T09:00:01+02:00"},
            {2, "Z.txt", 1, 1714567890.123456, {}, "UNCHANGED", {}},
            {1, "B.txt", 3, 1714567890.5, {}, "BASELINE", {}},
            {1, "a.txt", {}, {}, {}, {}, {}},  // column defaults
            {1, "\xc3\xa9.txt", 7, 1.25, {}, "MISSING_SOURCE", "2024-05-01T14:03:23+02:00"},
        };
        for (const File &f : files) {
            // The statement is prepared afresh for each row, so no reset is needed between rows.
            qm::sql::Statement st(qm::sql::connection(d),
                                  "INSERT INTO files(backup_set_id, source_id, relative_path, size, mtime, sha256,"
                                  " status, last_seen, last_backup) VALUES(?, ?, ?, coalesce(?, 0), coalesce(?, 0),"
                                  " ?, coalesce(?, 'BASELINE'), '2024-05-02T09:00:00+02:00', ?)");
            st.bind(1, zeta).bind(2, f.source).bind(3, f.rel).bind(4, f.size).bind(5, f.mtime).bind(6, f.sha);
            st.bind(7, f.status).bind(8, f.last_backup).run();
        }
    }

    // Reads the whole file in binary mode, so the comparisons see the exact bytes that were
    // written.
    static std::string read(const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The file's text with its generated_at value replaced by "GEN", after
    // checking that value's form and that the file is what was returned.
    static std::string normalised(const fs::path &p, const Record &returned) {
        std::string text = read(p);
        // The file on disk must match, byte for byte, the JSON text of the Record the export
        // returned, so checking one checks the other.
        EXPECT_EQ(text, qm::to_json_text(returned));
        for (unsigned char c : text) EXPECT_LT(c, 0x80) << "not plain ASCII";
        EXPECT_TRUE(std::regex_search(text, stamp()));
        return std::regex_replace(text, stamp(), R"("generated_at": "GEN")");
    }

    static const std::regex &stamp() {
        // Matches a local time with its offset, such as "2024-05-01T14:03:22+02:00". Any other
        // form of the stamp fails the regex_search in normalised.
        static const std::regex re(R"("generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")");
        return re;
    }

    fs::path dir;
    std::optional<DatabaseManager> db;
};

TEST_F(Export, ManifestKeyByKey) {
    // GIVEN a filled catalogue
    fill();
    // Neither "new" nor "deeper" exists yet, so this checks that the manifest export creates
    // folders.
    const fs::path out = dir / "new" / "deeper" / "set_1.json";

    // WHEN the first set's manifest goes into a folder that does not exist yet
    const Record doc = qm::export_manifest(*db, 1, out.string());

    // THEN the folder is created and the document is exact: file records by
    // source id, then byte order; reals with ".0"; nulls as null
    const std::string expected = std::string(R"({
  "schema": "quillmere.manifest/1",
  "generated_at": "GEN",
  "backup_set": {
    "id": 1,
    "name": "Zeta Set",
    "destination_root": "",
    "enabled": 1,
    "created_at": "2024-05-01T14:03:22+02:00",
    "updated_at": "2024-05-02T09:00:00+02:00",
    "destination_path": "/media/usb/Backups",
    "device_uuid": "1234-ABCD",
    "device_label": "USB Stick",
    "device_mount": "/media/usb"
  },
  "sources": )") + R"([
    {
      "id": 2,
      "backup_set_id": 1,
      "source_path": "/data/docs",
      "label": "docs",
      "enabled": 1
    },
    {
      "id": 1,
      "backup_set_id": 1,
      "source_path": "/data/\u00dcn\u00efcode",
      "label": "\u00dcn\u00efcode",
      "enabled": 1
    }
  ])" + R"(,
  "files": [
    {
      "source_id": 1,
      "relative_path": "B.txt",
      "size": 3,
      "mtime": 1714567890.5,
      "sha256": null,
      "status": "BASELINE",
      "last_seen": "2024-05-02T09:00:00+02:00",
      "last_backup": null
    },
    {
      "source_id": 1,
      "relative_path": "a.txt",
      "size": 0,
      "mtime": 0.0,
      "sha256": null,
      "status": "BASELINE",
      "last_seen": "2024-05-02T09:00:00+02:00",
      "last_backup": null
    },
    {
      "source_id": 1,
      "relative_path": "b.txt",
      "size": 12,
      "mtime": 1714567890.0,
      "sha256": "ab12",
      "status": "BACKED_UP",
      "last_seen": "2024-05-02T09:00:00+02:00",
      "last_backup": "2024-05-02T09:00:01+02:00"
    },
    {
      "source_id": 1,
      "relative_path": "\u00e9.txt",
      "size": 7,
      "mtime": 1.25,
      "sha256": null,
      "status": "MISSING_SOURCE",
      "last_seen": "2024-05-02T09:00:00+02:00",
      "last_backup": "2024-05-01T14:03:23+02:00"
    },
    {
      "source_id": 2,
      "relative_path": "Z.txt",
      "size": 1,
      "mtime": 1714567890.123456,
      "sha256": null,
      "status": "UNCHANGED",
      "last_seen": "2024-05-02T09:00:00+02:00",
      "last_backup": null
    }
  ]
})";
    EXPECT_EQ(normalised(out, doc), expected);

    // The row-by-row writer the program uses writes the same text.
    const fs::path streamed = dir / "streamed" / "set_1.json";
    // write_manifest returns the number of file records it wrote: here 5, every row of set 1.
    EXPECT_EQ(qm::write_manifest(*db, 1, streamed.string()), 5);
    // The streamed file is compared with the same expected text rather than with a returned
    // Record, because write_manifest returns only a count.
    EXPECT_EQ(std::regex_replace(read(streamed), stamp(), R"("generated_at": "GEN")"), expected);

    // A set without sources, files or destination; an existing file is replaced.
    const Record empty = qm::export_manifest(*db, 2, out.string());
    EXPECT_EQ(normalised(out, empty), R"({
  "schema": "quillmere.manifest/1",
  "generated_at": "GEN",
  "backup_set": {
    "id": 2,
    "name": "alpha",
    "destination_root": "",
    "enabled": 1,
    "created_at": "2024-05-01T14:03:22+02:00",
    "updated_at": "2024-05-02T09:00:00+02:00",
    "destination_path": null,
    "device_uuid": null,
    "device_label": null,
    "device_mount": null
  },
  "sources": [],
  "files": []
})");
}

TEST_F(Export, ManifestWrittenRowByRowOverManyPieces) {
    // GIVEN a set with thousands of file records whose names need escapes
    // (quotes, a line break, undecodable bytes, astral characters) and whose
    // values take every stored form (whole-number mtime, null hash, blob name)
    const std::int64_t set = db->create_backup_set("big");
    db->add_source(set, "/src");
    const std::int64_t src = db->sources(set).at(0)["id"].get<std::int64_t>();
    {
        qm::sql::Transaction tx(qm::sql::connection(*db));
        qm::sql::Statement st(qm::sql::connection(*db),
                              "INSERT INTO files(backup_set_id, source_id, relative_path, size, mtime, sha256,"
                              " status, last_seen) VALUES(?, ?, ?, ?, ?, ?, 'BASELINE', '2024-05-02T09:00:00+02:00')");
        // Each of the 4000 names ends in one of three suffixes chosen by i % 3. For example, i=0
        // gives "d0/f0" followed by a quote, a backslash and a line break, and i=1 gives "d1/f1"
        // followed by two bytes that are not valid UTF-8.
        for (int i = 0; i < 4000; ++i) {
            std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
            name += i % 3 == 0 ? "\"q\\\n" : i % 3 == 1 ? "\xff\xfe" : "\xf0\x9f\x98\x80";
            // The size i*1000 is unique per row, so size 7000 picks out exactly row i=7 for the
            // blob update below.
            st.bind(1, set).bind(2, src).bind(3, name).bind(4, i * 1000);
            if (i % 2) st.bind(5, 1714567890 + i);  // stored as an integer
            else st.bind(5, 1714567890.25 + i);
            // Only rows where i % 5 is 0 get a hash; all the others store null.
            if (i % 5) st.bind(6, nullptr);
            else st.bind(6, "abc" + std::to_string(i));
            st.run();
            // Resetting lets the one prepared statement insert the next row inside the same
            // transaction.
            st.reset();
        }
        // Row 7's name becomes a blob, the stored form that the writer must still export as a
        // name. In SQLite's ORDER BY, blobs sort after all text, so that row comes last.
        qm::sql::exec(qm::sql::connection(*db), "UPDATE files SET relative_path=CAST(relative_path AS BLOB) WHERE size=7000");
        tx.commit();
    }

    // WHEN the manifest is written row by row
    const fs::path out = dir / "m.json";
    // The return value counts every row of the set, 4000 here.
    EXPECT_EQ(qm::write_manifest(*db, set, out.string()), 4000);

    // THEN its text is that of the whole document built from the catalogue's rows
    Record doc = Record::object();
    doc["schema"] = "quillmere.manifest/1";
    doc["generated_at"] = "GEN";
    doc["backup_set"] = *db->backup_set(set);
    doc["sources"] = Record::array();
    for (Record &r : db->sources(set)) doc["sources"].push_back(std::move(r));
    doc["files"] = Record::array();
    for (Record &r : qm::sql::query(qm::sql::connection(*db),
                                    "SELECT source_id, relative_path, size, mtime, sha256, status, last_seen,"
                                    " last_backup FROM files ORDER BY source_id, relative_path")) {
        // Whole-number mtimes are turned into doubles because the writer prints every mtime as a
        // real. 1714567891, for example, is written as 1714567891.0, as the first test's "mtime":
        // 0.0 shows.
        if (r["mtime"].is_number_integer()) r["mtime"] = static_cast<double>(r["mtime"].get<std::int64_t>());
        doc["files"].push_back(std::move(r));
    }
    const std::string text = std::regex_replace(read(out), stamp(), R"("generated_at": "GEN")");
    EXPECT_EQ(text, qm::to_json_text(doc));
    // More than 3 × 64 × 1024 = 196608 bytes of output, so the writer cannot produce the whole
    // document in a single 64 KiB piece.
    EXPECT_GT(text.size(), 3u * 64 * 1024);
}

TEST_F(Export, ManifestOfUnknownSetWritesNothing) {
    // Both writers must fail the same way: one builds the whole document, the other writes row by
    // row.
    for (bool streamed : {false, true}) {
        const fs::path out = dir / "never" / "m.json";
        try {
            if (streamed) qm::write_manifest(*db, 7, out.string());
            else qm::export_manifest(*db, 7, out.string());
            // Reached only if the call did not throw.
            ADD_FAILURE() << "no error";
        } catch (const qm::AppError &e) {
            EXPECT_STREQ(e.what(), "Backup set 7 does not exist.");
        }
        // The set is checked before any folder is made, so the missing "never" folder is still not
        // created.
        EXPECT_FALSE(fs::exists(dir / "never"));
    }
}

TEST_F(Export, ManifestIntoAFolderFailsWithTheSystemsMessage) {
    const std::int64_t set = db->create_backup_set("s");
    fs::create_directories(dir / "taken");
    try {
        // The target path is an existing folder, so opening it as a file fails. The SystemError
        // text carries the system's own message for that failure.
        qm::write_manifest(*db, set, (dir / "taken").string());
        ADD_FAILURE() << "no error";
    } catch (const qm::SystemError &e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

TEST_F(Export, ConfigurationKeyByKey) {
    // GIVEN a filled catalogue
    fill();
    const fs::path out = dir / "config.json";

    // WHEN the configuration is exported
    const Record doc = qm::export_config(*db, out.string());

    // THEN sets come by name without case, each with its sources and only its
    // own exclusions (the global one is in none)
    const std::string expected = std::string(R"({
  "schema": "quillmere.config/1",
  "generated_at": "GEN",
  "settings": {
    "theme": "python",
    "hash_mode": "normal"
  },
  "backup_sets": [
    {
      "id": 2,
      "name": "alpha",
      "destination_root": "",
      "enabled": 1,
      "created_at": "2024-05-01T14:03:22+02:00",
      "updated_at": "2024-05-02T09:00:00+02:00",
      "destination_path": null,
      "device_uuid": null,
      "device_label": null,
      "device_mount": null,
      "sources": [],
      "exclusions": [
        {
          "id": 4,
          "backup_set_id": 2,
          "pattern": "cache/",
          "enabled": 1
        }
      ]
    },
    {
      "id": 1,
      "name": "Zeta Set",
      "destination_root": "",
      "enabled": 1,
      "created_at": "2024-05-01T14:03:22+02:00",
      "updated_at": "2024-05-02T09:00:00+02:00",
      "destination_path": "/media/usb/Backups",
      "device_uuid": "1234-ABCD",
      "device_label": "USB Stick",
      "device_mount": "/media/usb",
      "sources": )") + R"([
        {
          "id": 2,
          "backup_set_id": 1,
          "source_path": "/data/docs",
          "label": "docs",
          "enabled": 1
        },
        {
          "id": 1,
          "backup_set_id": 1,
          "source_path": "/data/\u00dcn\u00efcode",
          "label": "\u00dcn\u00efcode",
          "enabled": 1
        }
      ])" + R"(,
      "exclusions": [
        {
          "id": 2,
          "backup_set_id": 1,
          "pattern": "*.bak",
          "enabled": 1
        },
        {
          "id": 1,
          "backup_set_id": 1,
          "pattern": "~*",
          "enabled": 1
        }
      ]
    }
  ]
})";
    EXPECT_EQ(normalised(out, doc), expected);
}

// An export that cannot be written whole (files may not grow past 64 bytes
// here) leaves the previous file as it was and nothing beside it.
TEST_F(Export, FailedWriteKeepsThePreviousFile) {
    const std::int64_t set = db->create_backup_set("s");
    db->add_source(set, "/home/user/Documents");
    // Pairs a file name with the export that writes it, so one loop covers both writers.
    struct Case { const char *name; std::function<void(const std::string &)> write; };
    const Case cases[] = {
        {"config.json", [&](const std::string &path) { qm::export_config(*db, path); }},
        {"manifest.json", [&](const std::string &path) { qm::write_manifest(*db, set, path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "out" / c.name).string();
        fs::create_directories(dir / "out");
        // The 9-byte previous content fits under the limit; only the new document, which is longer
        // than 64 bytes, hits it.
        std::ofstream(path, std::ios::binary) << "previous\n";
        // The write runs in a child process whose files may not grow past 64 bytes. What comes
        // back is the message of the exception the child caught.
        const std::string error = qm::test::failure_under_size_limit(64, [&] { c.write(path); });
        // The message is the target path followed by the system's text for the over-size write.
        EXPECT_EQ(error, path + ": File too large");
        EXPECT_EQ(read(path), "previous\n");
    }
    // Listing the folder afterwards shows that no temporary or partial file is left beside the two
    // targets.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir / "out")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "manifest.json"}));
}

TEST_F(Export, ConfigurationOfEmptyCatalogueAndMissingFolder) {
    // An empty catalogue still carries both settings.
    const fs::path out = dir / "config.json";
    const Record doc = qm::export_config(*db, out.string());
    // With nothing stored, the settings come out as their defaults: theme "dark" and hash_mode
    // "normal".
    EXPECT_EQ(normalised(out, doc), R"({
  "schema": "quillmere.config/1",
  "generated_at": "GEN",
  "settings": {
    "theme": "dark",
    "hash_mode": "normal"
  },
  "backup_sets": []
})");

    // Unlike the manifest, the configuration does not create its folder.
    const fs::path missing = dir / "missing" / "config.json";
    try {
        qm::export_config(*db, missing.string());
        ADD_FAILURE() << "no error";
    } catch (const qm::SystemError &e) {
        // `err` carries the system error number, ENOENT here because the parent folder is missing.
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_EQ(std::string(e.what()), missing.string() + ": No such file or directory");
    }
    // The failed configuration export left no folder behind.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace

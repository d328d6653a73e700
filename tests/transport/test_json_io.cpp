// Manifest and configuration export: the exact documents, their files, and
// the folder rules of each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "common/json_text.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "transport/json_io.h"

namespace fs = std::filesystem;
using qm::DatabaseManager;
using qm::Record;

namespace {

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qm-io-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db.emplace((dir / "data" / "quillmere.db").string());
    }
    void TearDown() override {
        db.reset();
        fs::remove_all(dir);
    }

    // Two sets (created out of name order), two sources of the first (added
    // out of path order), own and global exclusions, file records.
    void fill() {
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
        qm::sql::exec(d.conn,
                      "UPDATE backup_sets SET created_at='2024-05-01T14:03:22+02:00',"
                      " updated_at='2024-05-02T09:00:00+02:00'");

        struct File {
            std::int64_t source;
            const char *rel;
            std::optional<std::int64_t> size;
            std::optional<double> mtime;
            std::optional<std::string> sha, status, last_backup;
        };
        const File files[] = {
            {1, "b.txt", 12, 1714567890.0, "ab12", "BACKED_UP", "2024-05-02T09:00:01+02:00"},
            {2, "Z.txt", 1, 1714567890.123456, {}, "UNCHANGED", {}},
            {1, "B.txt", 3, 1714567890.5, {}, "BASELINE", {}},
            {1, "a.txt", {}, {}, {}, {}, {}},  // column defaults
            {1, "\xc3\xa9.txt", 7, 1.25, {}, "MISSING_SOURCE", "2024-05-01T14:03:23+02:00"},
        };
        for (const File &f : files) {
            qm::sql::Statement st(d.conn,
                                  "INSERT INTO files(backup_set_id, source_id, relative_path, size, mtime, sha256,"
                                  " status, last_seen, last_backup) VALUES(?, ?, ?, coalesce(?, 0), coalesce(?, 0),"
                                  " ?, coalesce(?, 'BASELINE'), '2024-05-02T09:00:00+02:00', ?)");
            st.bind(1, zeta).bind(2, f.source).bind(3, f.rel).bind(4, f.size).bind(5, f.mtime).bind(6, f.sha);
            st.bind(7, f.status).bind(8, f.last_backup).run();
        }
    }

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
        EXPECT_EQ(text, qm::to_json_text(returned));
        for (unsigned char c : text) EXPECT_LT(c, 0x80) << "not plain ASCII";
        static const std::regex stamp(R"("generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")");
        EXPECT_TRUE(std::regex_search(text, stamp));
        return std::regex_replace(text, stamp, R"("generated_at": "GEN")");
    }

    fs::path dir;
    std::optional<DatabaseManager> db;
};

TEST_F(Export, ManifestKeyByKey) {
    // GIVEN a filled catalogue
    fill();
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

TEST_F(Export, ManifestOfUnknownSetWritesNothing) {
    const fs::path out = dir / "never" / "m.json";
    try {
        qm::export_manifest(*db, 7, out.string());
        ADD_FAILURE() << "no error";
    } catch (const qm::AppError &e) {
        EXPECT_STREQ(e.what(), "Backup set 7 does not exist.");
    }
    EXPECT_FALSE(fs::exists(dir / "never"));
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

TEST_F(Export, ConfigurationOfEmptyCatalogueAndMissingFolder) {
    // An empty catalogue still carries both settings.
    const fs::path out = dir / "config.json";
    const Record doc = qm::export_config(*db, out.string());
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
        EXPECT_EQ(e.err, ENOENT);
        EXPECT_EQ(std::string(e.what()), missing.string() + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace

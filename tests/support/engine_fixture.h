// SPDX-License-Identifier: GPL-3.0-or-later
// A small world for engine tests: a temporary folder with a catalogue, one
// backup set with one source folder, and a recorder for the engine's events,
// log lines and cancel queries.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/record.h"
#include "core/engine/backup_engine.h"
#include "database/manager.h"
#include "database/sqlite.h"

namespace qm::testing {

// A whole file's bytes; empty when it cannot be read.
inline std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry below a folder (files, folders, links), relative, sorted.
inline std::set<std::string> tree(const std::string &folder) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), folder).string());
    return out;
}

struct Event {
    std::string name;
    Record payload;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-engine-XXXXXX").string();
        char *made = mkdtemp(pattern.data());
        ASSERT_NE(made, nullptr);
        root = made;
        db = std::make_unique<DatabaseManager>(root + "/data/quillmere.db");
        set_id = db->create_backup_set("Test Set");
        source_root = root + "/src/Documents";
        std::filesystem::create_directories(source_root);
        db->add_source(set_id, source_root);
        source_id = db->sources(set_id).front()["id"].get<std::int64_t>();
        destination = root + "/dest";
    }

    void TearDown() override {
        db.reset();
        std::error_code ec;
        // Undo permission changes made by a test so everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(root, ec);
    }

    // The engine wired to the recorder; cancel_when decides per poll.
    BackupEngine engine() {
        return BackupEngine(
            *db, [this](const std::string &line) { logs.push_back(line); },
            [this](const std::string &name, Record payload) {
                events.push_back({name, std::move(payload)});
                if (on_event) on_event(events.back());
            },
            [this] {
                ++cancel_polls;
                return cancel_when && cancel_when();
            });
    }

    // Writes a file below the source folder, creating its folders.
    std::string write_file(const std::string &relative, const std::string &content = "x") {
        std::string path = source_root + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    // Sets a file's access and modification time (seconds with fraction).
    static void set_mtime(const std::string &path, double seconds) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = times[1].tv_nsec =
            static_cast<long>((seconds - static_cast<double>(times[1].tv_sec)) * 1e9 + 0.5);
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto &e : events) names.push_back(e.name);
        return names;
    }

    std::vector<Record> events_named(const std::string &name) const {
        std::vector<Record> found;
        for (const auto &e : events)
            if (e.name == name) found.push_back(e.payload);
        return found;
    }

    // The source's file records keyed by relative path, all columns.
    std::vector<Record> file_rows() const {
        return sql::query(qm::sql::connection(*db), "SELECT * FROM files WHERE source_id = ? ORDER BY relative_path", source_id);
    }

    Record file_row(const std::string &relative) const {
        auto rows = sql::query(qm::sql::connection(*db), "SELECT * FROM files WHERE source_id = ? AND relative_path = ?",
                               source_id, relative);
        return rows.empty() ? Record(nullptr) : rows.front();
    }

    void clear_recorder() {
        events.clear();
        logs.clear();
        cancel_polls = 0;
    }

    std::string root;
    std::unique_ptr<DatabaseManager> db;
    std::int64_t set_id = 0;
    std::int64_t source_id = 0;
    std::string source_root;
    std::string destination;

    std::vector<Event> events;
    std::vector<std::string> logs;
    std::function<bool()> cancel_when;
    std::function<void(const Event &)> on_event;
    int cancel_polls = 0;
};

}  // namespace qm::testing

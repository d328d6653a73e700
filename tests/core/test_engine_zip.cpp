// SPDX-License-Identifier: GPL-3.0-or-later
// The ZIP snapshot run: archive contents, events in order, per-file failures,
// cancellation in both stages, missing sources and the report layouts.
// Archives are read back with Python's zipfile, never with our own code.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"
#include "core/zip/zip_writer.h"
#include "support/engine_fixture.h"
#include "support/process.h"
#include "support/text.h"

using qm::Record;

namespace {

using Strings = std::vector<std::string>;

using qm::test::python;

// Python script that prints one JSON object. "bad" is testzip's result, which is null when every
// entry's CRC matches. Each entry's name is turned back into its stored bytes (UTF-8 when flag bit
// 0x800 is set, cp437 otherwise) and given as hex, so names that are not valid UTF-8 survive the
// trip through JSON. "mode" is the high 16 bits of external_attr, and the data is also hex.
const char *const READER = R"PY(
import sys, json, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    raw = i.filename.encode("utf-8") if i.flag_bits & 0x800 else i.filename.encode("cp437")
    out["entries"].append({"name": raw.hex(), "flags": i.flag_bits, "system": i.create_system,
        "mode": i.external_attr >> 16, "date_time": list(i.date_time), "size": i.file_size,
        "data": z.read(i).hex()})
print(json.dumps(out))
)PY";

using qm::test::hex;

// Keys come back in the Record's iteration order, so comparing against a list such as FULL_REPORT
// checks their order as well as which keys are present.
Strings keys_of(const Record &r) {
    Strings keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    return keys;
}

// directory_iterator gives no defined order, so callers only compare the result against an empty
// or one-element list.
Strings entries_in(const std::string &folder) {
    Strings names;
    for (const auto &e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// Key order of a report that got past collecting: a full run, a missing source and a cancel during
// an entry. A cancel while collecting gives a shorter list.
const Strings FULL_REPORT = {"schema",   "mode",     "backup_set", "destination", "archives",
                             "files_added", "bytes_processed", "cancelled", "errors", "ended_at"};

}  // namespace

// Engine fixture plus helpers that read archives back through Python and add extra sources to the
// fixture's set.
class ZipRun : public qm::testing::EngineFixture {
protected:
    // Entries of an archive as Python sees them, with names as raw bytes.
    std::vector<Record> read_archive(const std::string &path) {
        // With no Python there is nothing to read, and the entry list is empty.
        if (python().empty()) return {};
        const qm::test::Outcome r = qm::test::run({python(), "-c", READER, path});
        EXPECT_EQ(r.status, 0) << "python could not read " << path;
        // After a failed run, returning early keeps the failure as one clear expectation instead
        // of a parse of empty output.
        if (r.status != 0) return {};
        const Record archive = Record::parse(r.out);
        EXPECT_TRUE(archive["bad"].is_null());
        std::vector<Record> entries;
        // Copies out each entry object of "entries" so callers can index by field.
        for (const auto &e : archive["entries"]) entries.push_back(e);
        return entries;
    }
    static Strings names_of(const std::vector<Record> &entries) {
        Strings names;
        // Names are hex strings, so callers compare them against hex(...) of the expected path.
        for (const auto &e : entries) names.push_back(e["name"].get<std::string>());
        return names;
    }
    // Builds a fresh engine on each call and snapshots the fixture's single source into the
    // fixture's destination.
    Record run_zip() {
        auto engine = this->engine();
        return engine.run_zip(set_id, destination, source_id);
    }
    void skip_without_python() {
        if (python().empty()) GTEST_SKIP() << "python3 not available";
    }
    // One more source of the set, a folder holding "a.txt"; returns its id.
    std::int64_t add_source_with_a_file(const std::string &folder) {
        // Creates the folder and a five-byte file before registering it, so the source exists when
        // the engine scans it.
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/a.txt") << "alpha";
        db->add_source(set_id, folder);
        // Finds the id by matching the stored source_path against the folder string exactly. If no
        // row matches, the result is 0.
        for (const auto &s : db->sources(set_id))
            if (s["source_path"] == folder) return s["id"].get<std::int64_t>();
        return 0;
    }
};

TEST_F(ZipRun, ArchivesEveryScannedFileWithEventsAndFullReport) {
    skip_without_python();
    // GIVEN files at two depths, an empty one, and one the built-in patterns remove
    write_file("a.txt", "hello");
    write_file("empty.txt", "");
    write_file("sub/b.txt", std::string(3000, 'b'));
    write_file("sub/deep/c.txt", "see");
    write_file("sub/x.pyc", "compiled");

    // WHEN
    const Record report = run_zip();

    // THEN the report, key by key
    EXPECT_EQ(keys_of(report), FULL_REPORT);
    EXPECT_EQ(report["schema"], "quillmere.report/1");
    EXPECT_EQ(report["mode"], "zip");
    EXPECT_EQ(report["backup_set"], "Test Set");
    EXPECT_EQ(report["destination"], destination);
    // Counts a.txt, empty.txt, sub/b.txt and sub/deep/c.txt, but not x.pyc.
    EXPECT_EQ(report["files_added"], 4);
    // 5 + 3000 + 3 = 3008; the empty file adds nothing.
    EXPECT_EQ(report["bytes_processed"], 5 + 3000 + 3);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ(report["errors"], Record::array());
    ASSERT_EQ(report["archives"].size(), 1u);
    const Record &archive = report["archives"][0];
    EXPECT_EQ(keys_of(archive), (Strings{"source", "zip_path", "files_added", "errors"}));
    EXPECT_EQ(archive["source"], source_root);
    EXPECT_EQ(archive["files_added"], 4);
    EXPECT_EQ(archive["errors"], Record::array());
    const std::string zip_path = archive["zip_path"];
    // Archive name is the source folder's last component plus an 8-digit date and a 6-digit time,
    // matching the "Documents/" prefix of the entries.
    EXPECT_TRUE(std::regex_match(zip_path, std::regex(destination + "/Documents_[0-9]{8}_[0-9]{6}\\.zip")))
        << zip_path;
    // Only the final archive is left: no partial beside it.
    EXPECT_EQ(entries_in(destination), Strings{std::filesystem::path(zip_path).filename().string()});
    EXPECT_EQ(logs, Strings{"ZIP complete: " + zip_path + " (4 files)"});

    // THEN the events: plan and phases, then one group per file in scan order
    Strings started;
    // Scan order is taken from the events rather than assumed, since the order of the directory
    // walk is not fixed.
    for (const auto &e : events_named("file_started")) started.push_back(e["path"]);
    ASSERT_EQ(started.size(), 4u);
    Strings expected = {"phase", "plan", "phase"};
    for (const auto &path : started) {
        expected.push_back("file_started");
        // A zero-byte file gets no file_progress event, so its group is three events instead of
        // four.
        if (path != source_root + "/empty.txt") expected.push_back("file_progress");
        expected.insert(expected.end(), {"file_finished", "overall"});
    }
    EXPECT_EQ(event_names(), expected);
    EXPECT_EQ(events[0].payload, (Record{{"phase", "SCANNING FOR ZIP"}}));
    EXPECT_EQ(events[1].payload, (Record{{"files_total", 4}, {"files_done", 0}, {"bytes_total", 3008},
                                         {"bytes_done", 0}, {"phase", "zip"}}));
    // Checks the plan payload's key order, which the equality above does not pin down on its own.
    EXPECT_EQ(keys_of(events[1].payload), (Strings{"files_total", "files_done", "bytes_total", "bytes_done", "phase"}));
    EXPECT_EQ(events[2].payload, (Record{{"phase", "CREATING ZIP"}}));
    std::int64_t done = 0;
    for (const auto &e : events) {
        SCOPED_TRACE(e.name);
        if (e.name == "file_started") {
            EXPECT_EQ(keys_of(e.payload), (Strings{"path", "destination", "size"}));
            // Strips source_root and the slash after it, e.g. "/…/Documents/sub/b.txt" becomes
            // "sub/b.txt".
            const std::string rel = e.payload["path"].get<std::string>().substr(source_root.size() + 1);
            // While a file is being added, its destination is the archive path, a colon, then the
            // entry name.
            EXPECT_EQ(e.payload["destination"], zip_path + ":Documents/" + rel);
        } else if (e.name == "file_progress") {
            EXPECT_EQ(keys_of(e.payload), (Strings{"path", "copied", "total", "rate", "overall_bytes",
                                                   "overall_total", "files_done", "files_total"}));
            // Every file here is read in a single progress step, so copied already equals total.
            EXPECT_EQ(e.payload["copied"], e.payload["total"]);
            // Progress comes before that file's "overall" event, so done still counts only the
            // earlier files.
            EXPECT_EQ(e.payload["files_done"], done);  // files completed before this one
            EXPECT_TRUE(e.payload["rate"].is_number_float());
        } else if (e.name == "file_finished") {
            EXPECT_EQ(keys_of(e.payload), (Strings{"path", "destination", "size"}));
            EXPECT_EQ(e.payload["destination"], zip_path);
        } else if (e.name == "overall") {
            EXPECT_EQ(keys_of(e.payload), (Strings{"files_done", "files_total", "bytes_done", "bytes_total", "rate"}));
            // Each "overall" event closes one file, so files_done goes 1, 2, 3, 4.
            EXPECT_EQ(e.payload["files_done"], ++done);
        }
    }

    // THEN the archive: one entry per file, in the order they were started
    Strings expected_names;
    // Entries must appear in the same order the files were started.
    for (const auto &path : started) expected_names.push_back(hex("Documents/" + path.substr(source_root.size() + 1)));
    const auto entries = read_archive(zip_path);
    EXPECT_EQ(names_of(entries), expected_names);
    for (const auto &e : entries) {
        // Only a.txt's contents are checked; the other files show up through sizes and names.
        if (e["name"] == hex("Documents/a.txt")) {
            EXPECT_EQ(e["data"], hex("hello"));
        }
    }
}

TEST_F(ZipRun, EntriesCarryLocalTimeModeAndNameEncoding) {
    skip_without_python();
    // GIVEN a zone two hours east of UTC and files with chosen times and modes
    const char *old_tz = std::getenv("TZ");
    // The old TZ value is kept so it can be restored. An unset TZ is told apart from an empty one.
    const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "QMT-2", 1);
    ::tzset();
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    // tm_mon counts from 0, so 4 is May. mktime reads the fields in the QMT-2 zone just set.
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 21;
    // The odd second matters: DOS times keep even seconds only, so 21 must come back as 20.
    const std::time_t odd_second = std::mktime(&tm);
    struct Case {
        const char *label;
        std::string name;
        mode_t mode;
        bool utf8_flag;
    };
    // A valid UTF-8 name should get the UTF-8 flag. Plain ASCII should not. Bytes that are not
    // UTF-8 get no flag and are stored as they are; cp437 decoding in READER gives back those same
    // bytes.
    const Case cases[] = {
        {"non-ASCII name", "caf\xc3\xa9.txt", 0754, true},
        {"ASCII name", "plain.txt", 0600, false},
        {"name that is not UTF-8", "bad\xff.txt", 0644, false},
    };
    for (const auto &c : cases) {
        const std::string path = write_file(c.name, "content");
        ::chmod(path.c_str(), c.mode);
        // The extra 0.75 s checks that fractions are dropped and not rounded up.
        set_mtime(path, static_cast<double>(odd_second) + 0.75);
    }

    // WHEN
    const Record report = run_zip();
    const auto entries = read_archive(report["archives"][0]["zip_path"]);
    // TZ is restored before any ASSERT can return early, so later tests never run with the fake
    // zone.
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    // THEN
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const Record *found = nullptr;
        for (const auto &e : entries)
            if (e["name"] == hex("Documents/" + c.name)) found = &e;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(((*found)["flags"].get<int>() & 0x800) != 0, c.utf8_flag);
        // create_system 3 is the ZIP "made by Unix" value; it is what makes the mode bits in
        // external_attr meaningful.
        EXPECT_EQ((*found)["system"], 3);
        // The stored mode holds the regular-file type bits plus the permissions set by chmod, e.g.
        // S_IFREG | 0754.
        EXPECT_EQ((*found)["mode"], S_IFREG | c.mode);
        // Local wall time in the fake zone, not UTC. The month is 1-based here, and 21 s has been
        // floored to 20.
        EXPECT_EQ((*found)["date_time"], (Record{2024, 5, 1, 14, 3, 20}));
        EXPECT_EQ((*found)["data"], hex("content"));
    }
}

TEST_F(ZipRun, PerFileFailuresFailAloneWithAnErrorLineAndNoEntry) {
    skip_without_python();
    // GIVEN one good file and two that fail in different ways
    write_file("good.txt", "fine");
    const std::string gone = write_file("gone.txt", "vanishes after the scan");
    const std::string folder = write_file("folder.txt", "becomes a folder after the scan");
    // Runs on each event as it is emitted, so both changes happen after the scan but before the
    // engine opens the file.
    on_event = [&](const qm::testing::Event &e) {
        if (e.name != "file_started") return;
        // Opening the removed file fails with ENOENT, which gives the "No such file or directory"
        // text.
        if (e.payload["path"] == gone) std::filesystem::remove(gone);
        if (e.payload["path"] == folder) {
            std::filesystem::remove(folder);
            // Same path, now a directory, so the engine must refuse it as not a regular file.
            std::filesystem::create_directory(folder);
        }
    };

    // WHEN
    const Record report = run_zip();

    // THEN each failure is one per-file text, in the order the files came
    const std::map<std::string, std::string> message = {
        {gone, gone + ": No such file or directory"},
        {folder, folder + ": not a regular file"},
    };
    // The expected errors follow the order in which the failing files were started, not the map's
    // key order.
    Strings expected_errors;
    for (const auto &e : events_named("file_started"))
        if (message.count(e["path"])) expected_errors.push_back(message.at(e["path"]));
    EXPECT_EQ(report["errors"], expected_errors);
    ASSERT_EQ(report["archives"].size(), 1u);
    EXPECT_EQ(report["archives"][0]["errors"], expected_errors);
    EXPECT_EQ(report["archives"][0]["files_added"], 1);
    EXPECT_EQ(report["files_added"], 1);
    EXPECT_EQ(report["cancelled"], false);
    // Each failure is an ERROR line as it happens, before "ZIP complete: …".
    Strings expected_logs;
    for (const std::string &text : expected_errors) expected_logs.push_back("ERROR " + text);
    // Two ERROR lines and then the completion line; any other log line would break this count.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(Strings(logs.begin(), logs.end() - 1), expected_logs);
    // rfind at position 0 is a starts-with test, because the completion line also carries the
    // archive path.
    EXPECT_EQ(logs.back().rfind("ZIP complete: ", 0), 0u);
    // Failed files were started but neither finished nor counted.
    EXPECT_EQ(events_named("file_started").size(), 3u);
    ASSERT_EQ(events_named("file_finished").size(), 1u);
    EXPECT_EQ(events_named("file_finished")[0]["path"], source_root + "/good.txt");
    EXPECT_EQ(events_named("overall").size(), 1u);
    const auto entries = read_archive(report["archives"][0]["zip_path"]);
    EXPECT_EQ(names_of(entries), Strings{hex("Documents/good.txt")});
}

TEST_F(ZipRun, TimesOutsideTheDosYearsAreClampedThereAndKeptExactForRestore) {
    skip_without_python();
    // GIVEN files dated before 1980 (also before 1970), after 2038 and
    // after 2107, beside an ordinary one
    struct Case {
        const char *name;
        double mtime;
        std::vector<int> dos;  // what the DOS fields say, local time
    };
    // Converts to local time as the DOS fields store it: year in full, month from 1, seconds
    // rounded down to even.
    const auto local = [](double t) {
        const std::time_t s = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&s, &tm);
        return std::vector<int>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2};
    };
    // The before-1980 and before-1970 cases clamp to the first DOS time, the after-2107 case
    // clamps to the last one, and the other two keep their own local time.
    const std::vector<Case> cases = {
        {"1975.txt", 170000000.0, {1980, 1, 1, 0, 0, 0}},
        {"1965.txt", -150000000.0, {1980, 1, 1, 0, 0, 0}},
        {"2050.txt", 2524608000.0, local(2524608000.0)},
        {"2150.txt", 5680281600.0, {2107, 12, 31, 23, 59, 58}},
        {"2024.txt", 1714572202.0, local(1714572202.0)},
    };
    for (const Case &c : cases) set_mtime(write_file(c.name, c.name), c.mtime);

    // WHEN snapshotted
    const Record report = run_zip();

    // THEN every file is in the archive with no error, its DOS time clamped
    EXPECT_TRUE(report["errors"].empty()) << report.dump(2);
    ASSERT_EQ(report["files_added"], 5);
    const std::string archive = report["archives"][0]["zip_path"];
    std::map<std::string, Record> by_name;
    // Indexed by hex name, so a missing entry shows up as a count of 0 below and not as a wrong
    // time.
    for (const Record &e : read_archive(archive)) by_name[e["name"]] = e;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(by_name.count(hex(std::string("Documents/") + c.name)), 1u);
        EXPECT_EQ(by_name[hex(std::string("Documents/") + c.name)]["date_time"], Record(c.dos));
    }

    // AND a restore gives each file its true time back
    const Record restored = engine().run_restore_zip(archive, root + "/out", {});
    EXPECT_TRUE(restored["errors"].empty()) << restored.dump(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::stat((root + "/out/Documents/" + c.name).c_str(), &st), 0);
        // Whole seconds must match the original. The clamped DOS fields could not give this for
        // the out-of-range cases, so the restore has to take the time from elsewhere in the
        // archive.
        EXPECT_EQ(st.st_mtim.tv_sec, static_cast<std::time_t>(c.mtime));
    }
}

TEST_F(ZipRun, UnreadableFileHasNoEntryAndOneError) {
    // A root process can open a mode-0 file, which would leave no error to see.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    skip_without_python();
    write_file("ok.txt", "ok");
    const std::string locked = write_file("locked.txt", "secret");
    ::chmod(locked.c_str(), 0);

    const Record report = run_zip();

    // The per-file error is the path, a colon, and the system's text for EACCES.
    EXPECT_EQ(report["errors"], Strings{locked + ": Permission denied"});
    const auto entries = read_archive(report["archives"][0]["zip_path"]);
    EXPECT_EQ(names_of(entries), Strings{hex("Documents/ok.txt")});
}

TEST_F(ZipRun, EmptySourceGivesACompleteArchiveWithoutEntries) {
    skip_without_python();
    const Record report = run_zip();

    ASSERT_EQ(report["archives"].size(), 1u);
    EXPECT_EQ(report["archives"][0]["files_added"], 0);
    EXPECT_EQ(report["files_added"], 0);
    EXPECT_EQ(read_archive(report["archives"][0]["zip_path"]).size(), 0u);
    // With nothing to archive there are no per-file events, but both phases and the plan are still
    // sent.
    EXPECT_EQ(event_names(), (Strings{"phase", "plan", "phase"}));
}

TEST_F(ZipRun, MissingSourceFolderIsReportedWithoutAnArchive) {
    // The source is registered but its folder is gone before the run.
    std::filesystem::remove_all(source_root);

    const Record report = run_zip();

    EXPECT_EQ(keys_of(report), FULL_REPORT);
    EXPECT_EQ(report["errors"], Strings{"Missing source: " + source_root});
    EXPECT_EQ(report["archives"], Record::array());
    EXPECT_EQ(report["files_added"], 0);
    EXPECT_EQ(report["bytes_processed"], 0);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ(event_names(), (Strings{"phase", "plan", "phase"}));
    EXPECT_EQ(events[1].payload["files_total"], 0);
    EXPECT_EQ(events[2].payload["phase"], "CREATING ZIP");
    // No final archive and no partial are left in the destination.
    EXPECT_TRUE(entries_in(destination).empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(ZipRun, CancelWhileCollectingReturnsTheShortReport) {
    write_file("a.txt");
    write_file("b.txt");
    // Cancel is asked for at the first check, which comes while files are still being collected.
    cancel_when = [] { return true; };

    const Record report = run_zip();

    EXPECT_EQ(keys_of(report),
              (Strings{"schema", "mode", "cancelled", "archives", "files_added", "errors", "ended_at"}));
    EXPECT_EQ(report["schema"], "quillmere.report/1");
    EXPECT_EQ(report["mode"], "zip");
    EXPECT_EQ(report["cancelled"], true);
    EXPECT_EQ(report["archives"], Record::array());
    EXPECT_EQ(report["files_added"], 0);
    EXPECT_EQ(report["errors"], Record::array());
    // Only the scanning phase event is sent before the run stops.
    EXPECT_EQ(event_names(), Strings{"phase"});  // no cancelled event
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(entries_in(destination).empty());  // the folder only
}

TEST_F(ZipRun, CancelDuringAnEntryLeavesNoArchive) {
    // GIVEN a file of three chunks, the first one in scan order, and a later one
    write_file("big.bin", std::string(2 * qm::BackupEngine::CHUNK_SIZE + 100, 'z'));
    write_file("sub/later.txt", "later");
    bool seen_progress = false;
    // Records that a chunk was read. cancel_when below then reports true from the next check
    // onward.
    on_event = [&](const qm::testing::Event &e) { seen_progress |= e.name == "file_progress"; };
    cancel_when = [&] { return seen_progress; };

    // WHEN the run is cancelled before the second chunk is read
    const Record report = run_zip();

    // THEN
    EXPECT_EQ(keys_of(report), FULL_REPORT);
    EXPECT_EQ(report["cancelled"], true);
    EXPECT_EQ(report["archives"], Record::array());
    EXPECT_EQ(report["files_added"], 0);
    // Exactly one chunk was read before the cancel was seen.
    EXPECT_EQ(report["bytes_processed"], qm::BackupEngine::CHUNK_SIZE);
    EXPECT_EQ(report["errors"], Record::array());
    EXPECT_TRUE(entries_in(destination).empty());  // neither partial nor final archive
    // "cancelled" is the last event, sent after the entry has been abandoned.
    EXPECT_EQ(event_names(), (Strings{"phase", "plan", "phase", "file_started", "file_progress", "cancelled"}));
    EXPECT_EQ(events.back().payload, (Record{{"operation", "zip"}}));
    EXPECT_EQ(logs, Strings{"ZIP cancellation requested; partial archive removed."});
}

TEST_F(ZipRun, FileThatGrowsAfterTheScanIsStoredWhole) {
    skip_without_python();
    const std::string path = write_file("grow.txt", std::string(1000, 'a'));
    on_event = [&](const qm::testing::Event &e) {
        // Appends 5000 bytes when the file is started, so the scan saw 1000 bytes but the read
        // sees 6000.
        if (e.name == "file_started") std::ofstream(path, std::ios::app) << std::string(5000, 'b');
    };

    const Record report = run_zip();

    EXPECT_EQ(events_named("plan")[0]["bytes_total"], 1000);
    const auto progress = events_named("file_progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["total"], 1000);  // the scan's size
    // Reading goes on to end of file, so copied passes the scan's total and reaches 1000 + 5000.
    EXPECT_EQ(progress[0]["copied"], 6000);
    // file_finished still reports the size the scan recorded.
    EXPECT_EQ(events_named("file_finished")[0]["size"], 1000);
    EXPECT_EQ(report["bytes_processed"], 6000);
    const auto entries = read_archive(report["archives"][0]["zip_path"]);
    ASSERT_EQ(entries.size(), 1u);
    // The stored entry has the full 6000 bytes, not the 1000 the scan saw.
    EXPECT_EQ(entries[0]["size"], 6000);
}

TEST_F(ZipRun, RequestErrorsAfterTheDestinationFolderIsMade) {
    // Adds a source that belongs to a different set. It is used as a foreign id below.
    const std::int64_t other_set = db->create_backup_set("Other");
    db->add_source(other_set, root + "/elsewhere");
    const std::int64_t foreign = db->sources(other_set).front()["id"].get<std::int64_t>();
    // Disables the fixture's own source. It then gets the same message as a source from another
    // set.
    qm::sql::query(qm::sql::connection(*db), "UPDATE sources SET enabled = 0 WHERE id = ?", source_id);
    write_file("a.txt");
    struct Case {
        const char *label;
        std::optional<std::int64_t> source;
        std::string message;
    };
    const Case cases[] = {
        {"no source id", std::nullopt, "A source backup must be selected"},
        {"another set's source", foreign, "Selected source does not belong to the active backup set"},
        {"disabled source", source_id, "Selected source does not belong to the active backup set"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Clears events from the previous case so events.empty() below checks only this case.
        clear_recorder();
        // A separate folder per case, named after its label, so each case can show that its own
        // folder was created.
        const std::string folder = root + "/made/" + c.label;
        auto engine = this->engine();
        try {
            // Each case must throw a RequestError. Reaching the next line means nothing was
            // thrown.
            engine.run_zip(set_id, folder, c.source);
            ADD_FAILURE() << "no error";
        } catch (const qm::RequestError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(events.empty());
        // The destination folder is created before the request is checked, and it is left empty.
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_TRUE(entries_in(folder).empty());
    }
}

// A failure of the archive itself (here: the file size limit) is not a
// per-file error: the archive could not be completed, so the run ends with
// the error and leaves nothing behind.
TEST_F(ZipRun, ArchiveWriteFailureEndsTheRunAndRemovesThePartial) {
    // GIVEN an incompressible file larger than the process may write
    std::string noise(1 << 20, '\0');
    // Fills the buffer with pseudo-random bytes so compression cannot shrink it below the file
    // size limit.
    std::uint32_t seed = 1;
    for (auto &c : noise) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    write_file("noise.bin", noise);
    write_file("small.txt", "small");
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test
    // process.
    const auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // 256 KiB, well under the 1 MiB of noise, so writing the archive must hit the limit.
    limited.rlim_cur = 256 * 1024;

    // WHEN
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string message;
    try {
        run_zip();
    } catch (const qm::AppError &e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_signal);

    // THEN
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_TRUE(entries_in(destination).empty());
    // A write failure is not a cancellation and must not send the cancelled event.
    EXPECT_TRUE(events_named("cancelled").empty());
    EXPECT_TRUE(logs.empty());
}

// A partial archive removed under the run (by another program working in
// the folder) fails the rename with a message that names both names and why.
TEST_F(ZipRun, PartialRemovedDuringTheRunIsSaidSo) {
    write_file("a.txt", "a");
    std::string partial;
    // On file_finished the partial exists and is still open, so removing it makes the later rename
    // fail.
    on_event = [&](const qm::testing::Event &e) {
        if (e.name != "file_finished") return;
        for (const auto &entry : std::filesystem::directory_iterator(destination))
            if (entry.path().filename().string().find(".quillmere-partial") != std::string::npos)
                partial = entry.path().string();
        std::filesystem::remove(partial);
    };
    std::string message;
    try {
        run_zip();
    } catch (const qm::AppError &e) {
        message = e.what();
    }
    // Proves the hook really found and removed a partial before the rename.
    ASSERT_FALSE(partial.empty());
    // The message starts with both paths: the partial, and the final name under the destination.
    EXPECT_EQ(message.rfind("Cannot rename the finished archive " + partial + " to " + destination + "/Documents_", 0),
              0u)
        << message;
    EXPECT_NE(message.find(": the partial archive was removed while it was being written (is another backup or "
                           "program working in the folder " + destination + "?)"),
              std::string::npos)
        << message;
}

// A partial archive left by an earlier run is replaced, and a link planted
// at that name is removed rather than followed.
TEST_F(ZipRun, LeftoverPartialIsReplacedAndALinkThereIsNotFollowed) {
    // GIVEN leftovers under the stamps of the next few seconds: links to a
    // file outside, so a followed link would overwrite it
    write_file("a.txt", "a");
    // 10 links cover the stamps of the next ten seconds, so the run's own stamp is among them if
    // it starts within that window.
    std::filesystem::create_directories(destination);
    const std::string victim = root + "/victim";
    std::ofstream(victim) << "untouched";
    const std::time_t now = std::time(nullptr);
    Strings leftovers;
    for (int ahead = 0; ahead < 10; ++ahead) {
        const std::string name = qm::snapshot_names(destination, source_root, qm::snapshot_stamp(now + ahead)).partial;
        // Each leftover is a symlink to victim, so opening it while following links would write
        // into victim.
        ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
        leftovers.push_back(name);
    }

    // WHEN
    const Record report = run_zip();

    // THEN the leftover of the run's own stamp is gone, the outside file intact
    ASSERT_EQ(report["archives"].size(), 1u);
    const std::string zip_path = report["archives"][0]["zip_path"];
    // Builds the run's own partial name: a dot, the archive's stem, then ".quillmere-partial.zip",
    // in the same folder.
    const std::string own = zip_path.substr(0, zip_path.rfind('/') + 1) + "." +
                            std::filesystem::path(zip_path).stem().string() + ".quillmere-partial.zip";
    // Confirms the run's stamp fell inside the planted window, so a link really stood at its
    // partial name.
    EXPECT_NE(std::find(leftovers.begin(), leftovers.end(), own), leftovers.end());
    EXPECT_FALSE(std::filesystem::is_symlink(own));
    EXPECT_FALSE(std::filesystem::exists(own));
    // 9 is the length of "untouched", so victim was neither truncated nor written to.
    EXPECT_EQ(std::filesystem::file_size(victim), 9u);
    EXPECT_EQ(report["files_added"], 1);
}

// Partial archives left by stopped snapshots of this source are removed by
// the next one, also in the cut form a long folder name gets; those of
// another source stay.
TEST_F(ZipRun, PartialArchivesOfEarlierRunsAreRemovedWhateverTheNameLength) {
    // 8 leaves the names short. 230 makes the partial name too long, so it is stored in its cut
    // form.
    for (const std::size_t length : {std::size_t{8}, std::size_t{230}}) {
        SCOPED_TRACE(length);
        const std::string own_root = root + "/" + std::string(length, 'n');
        const std::string other_root = root + "/" + std::string(length, 'm');
        const std::int64_t own_id = add_source_with_a_file(own_root);
        // A folder per length keeps the two rounds' partials and archives apart.
        const std::string folder = destination + "/" + std::to_string(length);
        std::filesystem::create_directories(folder);
        // Both partials use one stamp, so only the source part of the name tells them apart.
        const std::string own = qm::snapshot_names(folder, own_root, "20240501_140322").partial;
        const std::string other = qm::snapshot_names(folder, other_root, "20240501_140322").partial;
        std::ofstream(own) << "left by a stopped run";
        std::ofstream(other) << "another source's";
        // Leaves only this round's log lines, so the CLEAN line found must come from this run.
        logs.clear();

        auto engine = this->engine();
        const Record report = engine.run_zip(set_id, folder, own_id);

        EXPECT_EQ(report["errors"], Record::array());
        EXPECT_FALSE(std::filesystem::exists(own));
        EXPECT_TRUE(std::filesystem::exists(other));
        // Exactly one partial is counted: this source's, not the other source's.
        const std::string clean = "CLEAN 1 partial archive(s) of earlier stopped runs removed from " + folder;
        EXPECT_NE(std::find(logs.begin(), logs.end(), clean), logs.end()) << clean;
    }
}

TEST_F(ZipRun, LongSourceFolderNameStillGetsItsSnapshot) {
    skip_without_python();
    // GIVEN a source folder whose name leaves room for the archive name but
    // not for the hidden partial name with its longer suffix
    const std::string long_name(230, 'n');
    const std::string long_root = root + "/" + long_name;
    const std::int64_t long_id = add_source_with_a_file(long_root);
    const auto names = qm::snapshot_names(destination, long_root, "20240501_140322");
    // The uncut partial name of the last path component is over 255 bytes, the usual file-name
    // limit.
    ASSERT_GT(qm::last_component(("." + long_name + "_20240501_140322.quillmere-partial.zip")).size(), 255u);
    const std::string partial_name = qm::last_component(names.partial);
    // snapshot_names must cut the partial name to fit yet keep its leading dot and its suffix.
    EXPECT_LE(partial_name.size(), 255u);
    EXPECT_EQ(partial_name.front(), '.');
    EXPECT_TRUE(partial_name.ends_with(".quillmere-partial.zip"));

    // WHEN the snapshot runs
    auto engine = this->engine();
    const Record report = engine.run_zip(set_id, destination, long_id);

    // THEN it completes under the full archive name and leaves no partial
    EXPECT_EQ(report["errors"], Record::array());
    ASSERT_EQ(report["archives"].size(), 1u);
    const std::string zip_path = report["archives"][0]["zip_path"];
    // The final archive keeps the full folder name; only the partial name was cut.
    EXPECT_EQ(qm::last_component(zip_path).substr(0, long_name.size() + 1), long_name + "_");
    EXPECT_EQ(names_of(read_archive(zip_path)), Strings{hex(long_name + "/a.txt")});
    // After the rename only the archive is left: no partial, and no cut-name file.
    EXPECT_EQ(entries_in(destination), Strings{qm::last_component(zip_path)});
}

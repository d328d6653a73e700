// SPDX-License-Identifier: GPL-3.0-or-later
// Kept versions of replaced copies and ZIP retention: what is kept and how,
// nothing when off, pruning by age, the listing, restore as of a time, and
// the archives retention removes and never removes.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/versions.h"
#include "core/zip/zip_writer.h"
#include "support/engine_fixture.h"
#include "support/scoped_zone.h"
#include "support/text.h"

namespace qm::testing {
namespace {

namespace sfs = std::filesystem;
using Strings = std::set<std::string>;

using qm::test::local_time;
using qm::test::ScopedZone;

// now_iso()'s form of a time: local, with its offset.
std::string iso_local(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = text;
    s.insert(s.size() - 2, ":");
    return s;
}

// Like tree(), but a link is listed under its own name, never resolved.
std::set<std::string> entries_below(const std::string &folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(folder, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(it->path().lexically_relative(folder).string());
    return out;
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Records each call and passes it to the real linkat, or fails it as FAT does.
int g_link_calls = 0;
bool g_links_unsupported = false;
int recording_link(int a, const char *b, int c, const char *d, int flags) {
    ++g_link_calls;
    if (g_links_unsupported) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(a, b, c, d, flags);
}

class Versions : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        g_link_calls = 0;
        g_links_unsupported = false;
        engine::link_at = recording_link;
    }
    void TearDown() override {
        engine::link_at = ::linkat;
        EngineFixture::TearDown();
    }

    Record backup() {
        clear_recorder();
        return engine().run_incremental(set_id, destination, false, source_id);
    }
    std::string copy_of(const std::string &rel) const { return destination + "/Documents/" + rel; }
    std::string kept_root() const { return destination + "/.quillmere-versions/Documents"; }
    // The run folders below the source's versions folder.
    std::vector<std::string> stamps() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : sfs::directory_iterator(kept_root(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A file changed so the comparison sees it modified.
    void change(const std::string &rel, const std::string &content, double mtime) {
        set_mtime(write_file(rel, content), mtime);
    }
};

TEST_F(Versions, ModifiedCopyIsKeptWholeByHardLinkOrByMoveWithoutLinks) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links (moved)");
        sfs::remove_all(destination);
        db->set_setting("versions.set_" + std::to_string(set_id), "30");
        sql::Statement(qm::sql::connection(*db), "DELETE FROM files").run();
        // GIVEN a backed-up file with metadata of its own, then changed
        change("docs/a.txt", "first content", 1600000000);
        ::chmod((source_root + "/docs/a.txt").c_str(), 0604);
        change("b.txt", "unchanged", 1600000000);
        ASSERT_EQ(backup()["files_copied"], 2);
        const ino_t old_inode = inode_of(copy_of("docs/a.txt"));
        change("docs/a.txt", "second, longer content", 1600000100);
        g_links_unsupported = !links;
        g_link_calls = 0;

        // WHEN the next run replaces its copy
        const std::time_t before = std::time(nullptr);
        Record report = backup();

        // THEN the old copy is kept under the run's stamp, byte for byte, with its own times and mode
        EXPECT_EQ(report["files_copied"], 1);
        EXPECT_EQ(report["errors"], Record::array());
        const std::vector<std::string> runs = stamps();
        ASSERT_EQ(runs.size(), 1u);
        const auto stamp = stamp_time(runs[0]);
        ASSERT_TRUE(stamp.has_value()) << runs[0];
        EXPECT_LE(before - 1, *stamp);
        EXPECT_LE(*stamp, std::time(nullptr));
        const std::string kept = kept_root() + "/" + runs[0] + "/docs/a.txt";
        EXPECT_EQ(read_all(kept), "first content");
        EXPECT_EQ(inode_of(kept), old_inode);  // the very file, not a copy of it
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(g_link_calls, 1);
        // ... the new copy in place, and only the replaced file kept
        EXPECT_EQ(read_all(copy_of("docs/a.txt")), "second, longer content");
        EXPECT_EQ(tree(kept_root()), (Strings{runs[0], runs[0] + "/docs", runs[0] + "/docs/a.txt"}));
    }
}

TEST_F(Versions, NothingKeptWhenOffAndTheDestinationHoldsWhatItHeldBefore) {
    // GIVEN no retention settings: two backups with a change, two snapshots
    change("a.txt", "one", 1600000000);
    change("sub/b.txt", "two", 1600000000);
    backup();
    change("a.txt", "one, changed", 1600000100);
    EXPECT_EQ(backup()["files_copied"], 1);
    engine().run_zip(set_id, destination, source_id);
    sleep(1);  // a second stamp
    engine().run_zip(set_id, destination, source_id);

    // THEN the destination holds the copies and both archives, nothing else
    Strings found = tree(destination);
    Strings archives;
    for (const auto &name : found)
        if (name.find(".zip") != std::string::npos) archives.insert(name);
    EXPECT_EQ(archives.size(), 2u);
    for (const auto &name : archives) found.erase(name);
    EXPECT_EQ(found, (Strings{"Documents", "Documents/a.txt", "Documents/sub", "Documents/sub/b.txt"}));
    EXPECT_EQ(g_link_calls, 0);
}

TEST_F(Versions, FirstCopyOverAnExistingFileKeepsItOnlyWhenItDiffers) {
    struct Case {
        const char *name;
        std::string there;  // at the copy's place before the first run
        bool kept;
    };
    const Case cases[] = {
        {"different content, same size", "abcd", true},
        {"different size", "longer than the source", true},
        {"identical", "wxyz", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sfs::remove_all(destination);
        sql::Statement(qm::sql::connection(*db), "DELETE FROM files").run();
        db->set_setting("versions.set_" + std::to_string(set_id), "30");
        // GIVEN an indexed source and a copy of unknown origin at the destination
        change("f.txt", "wxyz", 1600000000);
        engine().generate_baseline(set_id, source_id);
        sfs::create_directories(destination + "/Documents");
        std::ofstream(copy_of("f.txt"), std::ios::binary) << c.there;

        // WHEN the first backup copies over it
        EXPECT_EQ(backup()["files_initial"], 1);

        // THEN a differing file is kept, an identical one is not
        const std::vector<std::string> runs = stamps();
        EXPECT_EQ(runs.size(), c.kept ? 1u : 0u);
        if (c.kept && !runs.empty()) EXPECT_EQ(read_all(kept_root() + "/" + runs[0] + "/f.txt"), c.there);
        EXPECT_EQ(read_all(copy_of("f.txt")), "wxyz");
    }
}

TEST_F(Versions, RunRemovesVersionsOlderThanTheSetsDaysAndNothingElse) {
    // GIVEN kept versions 10 and 2 days old, a folder that is no run, another
    // source's old versions, and a link named like an old run to a folder outside
    const std::time_t now = std::time(nullptr);
    const std::string old_stamp = snapshot_stamp(now - 10 * 86400);
    const std::string recent_stamp = snapshot_stamp(now - 2 * 86400);
    const std::string link_stamp = snapshot_stamp(now - 20 * 86400);
    auto put = [&](const std::string &rel, const std::string &content) {
        const std::string path = destination + "/.quillmere-versions/" + rel;
        sfs::create_directories(sfs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    };
    put("Documents/" + old_stamp + "/a.txt", "12345");
    put("Documents/" + old_stamp + "/sub/b.txt", "123");
    put("Documents/" + recent_stamp + "/a.txt", "recent");
    put("Documents/notes/" + old_stamp + ".txt", "not a run");
    put("Other/" + old_stamp + "/x.txt", "another source");
    const std::string outside = root + "/outside";
    sfs::create_directories(outside);
    std::ofstream(outside + "/precious.txt") << "keep";
    sfs::create_directory_symlink(outside, kept_root() + "/" + link_stamp);
    // ... one old version also linked elsewhere, so removing it frees nothing
    sfs::create_hard_link(kept_root() + "/" + old_stamp + "/sub/b.txt", root + "/elsewhere.txt");
    db->set_setting("versions.set_" + std::to_string(set_id), "7");
    write_file("a.txt", "current");

    // WHEN a run of the source starts
    backup();

    // THEN only the old run of this source is gone, with one console line
    EXPECT_EQ(entries_below(kept_root()), (Strings{recent_stamp, recent_stamp + "/a.txt", link_stamp, "notes",
                                          "notes/" + old_stamp + ".txt"}));
    EXPECT_TRUE(sfs::exists(destination + "/.quillmere-versions/Other/" + old_stamp + "/x.txt"));
    EXPECT_EQ(read_all(outside + "/precious.txt"), "keep");
    const std::string line = "VERSIONS 2 kept version(s) older than 7 days removed from " + kept_root() +
                             ", 5 bytes freed";
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << ::testing::PrintToString(logs);

    // ... and a run with the option off removes nothing
    db->set_setting("versions.set_" + std::to_string(set_id), "off");
    put("Documents/" + old_stamp + "/a.txt", "12345");
    backup();
    EXPECT_TRUE(sfs::exists(kept_root() + "/" + old_stamp + "/a.txt"));
}

TEST_F(Versions, ListingGivesEachVersionOldestFirstThenTheCurrentCopy) {
    db->set_setting("versions.set_" + std::to_string(set_id), "30");
    change("d/f.txt", "v1", 1600000000);
    backup();
    change("d/f.txt", "v2!", 1600000100);
    backup();
    // The second change a second later, so its run has a stamp of its own.
    sleep(1);
    change("d/f.txt", "v3!!", 1600000200);
    backup();

    const std::vector<KeptVersion> listed = kept_versions(destination, "Documents", "d/f.txt");
    const std::vector<std::string> runs = stamps();
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].stamp, runs[0]);
    EXPECT_EQ(listed[0].size, 2);
    EXPECT_EQ(listed[0].mtime.tv_sec, 1600000000);
    EXPECT_EQ(listed[0].path, kept_root() + "/" + runs[0] + "/d/f.txt");
    EXPECT_EQ(listed[1].stamp, runs[1]);
    EXPECT_EQ(listed[1].size, 3);
    EXPECT_EQ(listed[2].stamp, "");
    EXPECT_EQ(listed[2].path, copy_of("d/f.txt"));
    EXPECT_EQ(listed[2].size, 4);
    EXPECT_TRUE(kept_versions(destination, "Documents", "d/none.txt").empty());
}

TEST_F(Versions, RestoreAsOfPicksTheContentOfThatTimeAcrossThreeRuns) {
    // GIVEN three runs: a.txt in three contents, b.txt only in the last one
    db->set_setting("versions.set_" + std::to_string(set_id), "3650");
    change("a.txt", "v1", local_time(2024, 1, 1, 9, 0));
    backup();
    change("a.txt", "v2 ", local_time(2024, 1, 2, 9, 0));
    backup();
    sleep(1);
    change("a.txt", "v3  ", local_time(2024, 1, 3, 9, 0));
    change("b.txt", "b", local_time(2024, 1, 3, 9, 0));
    backup();
    // ... with the runs moved to 10:00 on the 1st, 2nd and 3rd of January
    std::vector<std::string> runs = stamps();
    ASSERT_EQ(runs.size(), 2u);
    sfs::rename(kept_root() + "/" + runs[0], kept_root() + "/" + snapshot_stamp(local_time(2024, 1, 2, 10, 0)));
    sfs::rename(kept_root() + "/" + runs[1], kept_root() + "/" + snapshot_stamp(local_time(2024, 1, 3, 10, 0)));
    sql::Statement(qm::sql::connection(*db), "UPDATE files SET last_backup = ?")
        .bind(1, iso_local(local_time(2024, 1, 3, 10, 0) + 5))
        .run();

    struct Case {
        const char *name;
        std::time_t as_of;
        std::map<std::string, std::string> restored;
        std::int64_t left_out;
    };
    const Case cases[] = {
        {"before the first content", local_time(2023, 12, 31, 12, 0), {}, 2},
        {"between runs one and two", local_time(2024, 1, 1, 12, 0), {{"a.txt", "v1"}}, 1},
        {"between runs two and three", local_time(2024, 1, 2, 12, 0), {{"a.txt", "v2 "}}, 1},
        {"the minute of run two", local_time(2024, 1, 2, 10, 0), {{"a.txt", "v2 "}}, 1},
        {"after run three", local_time(2024, 1, 3, 12, 0), {{"a.txt", "v3  "}, {"b.txt", "b"}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = root + "/restored";
        sfs::remove_all(target);
        RestoreOptions options;
        options.as_of = c.as_of;
        // WHEN a preview and the restore run as of that time
        const Record preview = engine().restore_preview(set_id, destination, source_id, target, options);
        const Record result = engine().run_restore(set_id, destination, source_id, target, options);
        // THEN each file has the content the backup held then
        std::map<std::string, std::string> got;
        for (const auto &rel : tree(target))
            if (sfs::is_regular_file(target + "/" + rel)) got[rel] = read_all(target + "/" + rel);
        EXPECT_EQ(got, c.restored);
        EXPECT_EQ(result["errors"], Record::array());
        EXPECT_EQ(result["files_left_out"], c.left_out);
        EXPECT_EQ(preview["files"], static_cast<std::int64_t>(c.restored.size()));
        std::int64_t bytes = 0;
        for (const auto &[rel, content] : c.restored) bytes += static_cast<std::int64_t>(content.size());
        EXPECT_EQ(preview["bytes"], bytes);
    }
}

TEST_F(Versions, RestoreAsOfFindsTheVersionKeptUnderAnotherZone) {
    // GIVEN a backup made at UTC, and the next one (which keeps the old copy)
    // made eight hours behind it
    db->set_setting("versions.set_" + std::to_string(set_id), "30");
    change("a.txt", "first", local_time(2024, 1, 1, 9, 0));
    {
        ScopedZone utc("UTC");
        backup();
    }
    change("a.txt", "second", local_time(2024, 1, 2, 9, 0));
    {
        ScopedZone west("America/Los_Angeles");
        backup();
    }
    // WHEN the zone is back at UTC and a restore asks for a minute before that run
    ScopedZone utc("UTC");
    RestoreOptions options;
    options.as_of = std::time(nullptr) - 60;
    const std::string target = root + "/restored";
    const Record result = engine().run_restore(set_id, destination, source_id, target, options);
    // THEN the kept version comes back
    EXPECT_EQ(result["files_left_out"], 0);
    EXPECT_EQ(read_all(target + "/a.txt"), "first");
}

TEST(VersionStamps, UtcStampsOrderAcrossZonesAndTheRepeatedHourAndOldStampsStillRead) {
    // 01:30 comes twice in New York on 1 November 2026: EDT, then EST.
    const std::time_t first_0130 = 1793511000;  // 2026-11-01T05:30:00Z
    const std::time_t second_0130 = first_0130 + 3600;
    std::string a, b;
    {
        ScopedZone zone("America/New_York");
        a = version_stamp(first_0130);
        b = version_stamp(second_0130);
        EXPECT_EQ(a, "20261101_053000Z");
        EXPECT_NE(a, b);
        EXPECT_EQ(stamp_local_text(a), "2026-11-01 01:30:00 -04:00");
        EXPECT_EQ(stamp_local_text(b), "2026-11-01 01:30:00 -05:00");
    }
    // A stamp means one instant whatever the zone it is read in
    for (const char *zone_name : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
        SCOPED_TRACE(zone_name);
        ScopedZone zone(zone_name);
        EXPECT_EQ(stamp_time(a), first_0130);
        EXPECT_EQ(stamp_time(b), second_0130);
        EXPECT_TRUE(is_stamp(a));
    }
    // An older folder in local time still reads, and sorts by time among the new ones
    ScopedZone tokyo("Asia/Tokyo");
    const std::string old_stamp = "20240102_100000";  // 01:00 UTC
    EXPECT_EQ(stamp_time(old_stamp), std::time_t{1704157200});
    for (const char *bad : {"20240102_100000z", "20240102_10000Z", "20240102-100000Z"}) EXPECT_FALSE(is_stamp(bad));
    const std::string folder = ::testing::TempDir() + "qm-stamps-" + std::to_string(::getpid());
    sfs::remove_all(folder);
    for (const char *name : {"20240102_100000", "20240102_050000Z", "20240101_230000Z"})
        sfs::create_directories(folder + "/.quillmere-versions/Documents/" + name);
    fs::FolderTree tree(folder);
    EXPECT_EQ(version_stamps(tree, "Documents"),
              (std::vector<std::string>{"20240101_230000Z", "20240102_100000", "20240102_050000Z"}));
    sfs::remove_all(folder);
}

class Retention : public Versions {
protected:
    void SetUp() override {
        Versions::SetUp();
        write_file("a.txt", "alpha");
        place_archives();
    }
    // Three old archives of this source among names retention must leave alone.
    void place_archives() {
        sfs::remove_all(destination);
        sfs::create_directories(destination);
        for (const char *name : {"Documents_20200101_000000.zip", "Documents_20200102_000000.zip",
                                 "Documents_20200103_000000.zip", "Other_20190101_000000.zip",
                                 "Documents_notes.zip", "Documents_20200101_000000.zip.bak",
                                 "Documents_2020010_000000.zip", "documents_20190101_000000.zip"})
            std::ofstream(destination + "/" + std::string(name)) << "old";
        sfs::create_directory(destination + "/Documents_20180101_000000.zip");
        sfs::create_symlink(root + "/nowhere", destination + "/Documents_20170101_000000.zip");
    }
    Strings archives_now() const {
        Strings out;
        for (const auto &e : sfs::directory_iterator(destination)) out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(Retention, CompleteSnapshotKeepsTheNewestNOfItsSourceOnly) {
    const Strings others = {"Other_20190101_000000.zip",      "Documents_notes.zip",
                            "Documents_20200101_000000.zip.bak", "Documents_2020010_000000.zip",
                            "documents_20190101_000000.zip",  "Documents_20180101_000000.zip",
                            "Documents_20170101_000000.zip"};
    struct Case {
        const char *name;
        std::optional<int> keep;
        Strings old_left;
    };
    const Case cases[] = {
        {"keep 2", 2, {"Documents_20200103_000000.zip"}},
        {"keep 1", 1, {}},
        {"keep 9", 9, {"Documents_20200101_000000.zip", "Documents_20200102_000000.zip", "Documents_20200103_000000.zip"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        place_archives();
        clear_recorder();
        set_zips_kept(*db, set_id, c.keep);
        // WHEN a snapshot completes
        const Record report = engine().run_zip(set_id, destination, source_id);
        ASSERT_EQ(report["archives"].size(), 1u);
        const std::string made = sfs::path(report["archives"][0]["zip_path"].get<std::string>()).filename().string();
        // THEN the newest N of this source remain, and everything that is not one of its archives
        Strings expected = others;
        expected.insert(made);
        expected.insert(c.old_left.begin(), c.old_left.end());
        EXPECT_EQ(archives_now(), expected);
        const bool removed_some = c.old_left.size() < 3;
        EXPECT_EQ(std::any_of(logs.begin(), logs.end(),
                              [](const std::string &l) { return l.rfind("ZIP retention: ", 0) == 0; }),
                  removed_some);
    }
}

TEST_F(Retention, CancelledOrFailedSnapshotRemovesNothing) {
    set_zips_kept(*db, set_id, 1);
    const Strings before = archives_now();
    // WHEN a snapshot is cancelled during its entry
    cancel_when = [this] { return !events_named("file_started").empty(); };
    Record report = engine().run_zip(set_id, destination, source_id);
    EXPECT_EQ(report["cancelled"], true);
    EXPECT_EQ(archives_now(), before);
    // ... or has no source to read
    cancel_when = {};
    sfs::remove_all(source_root);
    report = engine().run_zip(set_id, destination, source_id);
    EXPECT_TRUE(report["archives"].empty());
    EXPECT_EQ(archives_now(), before);
}

TEST(VersionSettings, StoredPerSetAndOffWithoutARow) {
    char pattern[] = "/tmp/qm-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    {
        DatabaseManager db(std::string(pattern) + "/q.db");
        const std::int64_t a = db.create_backup_set("A"), b = db.create_backup_set("B");
        EXPECT_FALSE(versions_days(db, a));
        set_versions_days(db, a, 14);
        set_zips_kept(db, b, 3);
        EXPECT_EQ(db.setting("versions.set_" + std::to_string(a)), "14");
        EXPECT_EQ(versions_days(db, a), 14);
        EXPECT_FALSE(versions_days(db, b));
        EXPECT_EQ(zips_kept(db, b), 3);
        EXPECT_FALSE(zips_kept(db, a));
        set_versions_days(db, a, std::nullopt);
        EXPECT_FALSE(db.setting("versions.set_" + std::to_string(a)));
        for (const char *bad : {"0", "-3", "seven", "7d", ""}) {
            db.set_setting("zips.set_" + std::to_string(b), bad);
            EXPECT_FALSE(zips_kept(db, b)) << bad;
        }
    }
    sfs::remove_all(pattern);
}

}  // namespace
}  // namespace qm::testing

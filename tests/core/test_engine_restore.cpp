// SPDX-License-Identifier: GPL-3.0-or-later
// Restore from the copies of a source: whole, one folder, one file; files at
// the target kept, skipped or overwritten; dry runs write nothing; a cancel
// leaves no partial file; links below the target are never followed.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "core/scan/hashing.h"
#include "database/sqlite.h"
#include "support/engine_fixture.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

class RestoreTest : public EngineFixture {
protected:
    // The fixture builds a five-file source (one file empty), backs it up once, and clears the
    // recorder so that each test sees only the logs and events of its own restore.
    void SetUp() override {
        EngineFixture::SetUp();
        // The files sit at three depths and in two folders, so that the path selections in the
        // first test have something to tell apart.
        write_file("top.txt", "top");
        write_file("docs/a.txt", "alpha");
        write_file("docs/deep/b.txt", "beta");
        write_file("docs/empty", "");
        write_file("other/c.txt", "gamma");
        ::chmod((source_root + "/docs/a.txt").c_str(), 0640);
        // The .25 fraction gives the copy a nonzero tv_nsec, which lets the metadata test check
        // nanoseconds and not only whole seconds.
        set_mtime(source_root + "/docs/a.txt", 1500000000.25);
        auto e = engine();
        e.generate_baseline(set_id, source_id);
        Record report = e.run_incremental(set_id, destination, false, source_id);
        // Every later expectation assumes all five files have copies, so a shortfall stops the
        // test here.
        ASSERT_EQ(report["files_copied"], 5);
        // The target is not created here; the tests that need it create it, and the others leave
        // the restore to make it.
        target = root + "/restored";
        clear_recorder();
    }

    // With default options the whole source is restored into the target, and each call builds a
    // fresh engine.
    Record restore(RestoreOptions options = {}) {
        return engine().run_restore(set_id, destination, source_id, target, options);
    }

    std::string target;
};

TEST_F(RestoreTest, SelectsWholeSourceFolderOrFile) {
    struct Case {
        const char *name;
        std::vector<std::string> paths;
        std::set<std::string> files;  // regular files expected below the target
    };
    // An empty path list means the whole source. "/docs/" shows that outer slashes are ignored,
    // and "doc" shows that a path must match whole components rather than a prefix of a name.
    const std::vector<Case> cases = {
        {"whole source", {}, {"top.txt", "docs/a.txt", "docs/deep/b.txt", "docs/empty", "other/c.txt"}},
        {"one folder", {"docs/deep"}, {"docs/deep/b.txt"}},
        {"folder given with slashes", {"/docs/"}, {"docs/a.txt", "docs/deep/b.txt", "docs/empty"}},
        {"one file and one folder", {"top.txt", "other"}, {"top.txt", "other/c.txt"}},
        {"a name that only starts like a folder", {"doc"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        RestoreOptions options;
        options.paths = c.paths;
        Record result = restore(options);
        std::set<std::string> files;
        // The tree listing includes the folders the restore creates, so only regular files are
        // kept for the comparison.
        for (const auto &p : tree(target))
            if (fs::is_regular_file(target + "/" + p)) files.insert(p);
        EXPECT_EQ(files, c.files);
        // For example, the "/docs/" case expects exactly three restored files: a.txt, deep/b.txt
        // and empty.
        EXPECT_EQ(result["files_restored"], static_cast<std::int64_t>(c.files.size()));
        for (const auto &f : c.files) EXPECT_EQ(read_all(target + "/" + f), read_all(source_root + "/" + f)) << f;
        // A --path that matches nothing is an error, never a silent success.
        EXPECT_EQ(result["errors"].size(), c.files.empty() ? 1u : 0u) << result.dump(2);
    }
}

TEST_F(RestoreTest, RestoredFilesCarryTheCopysTimesAndModeAndNoPartialRemains) {
    Record result = restore();
    EXPECT_EQ(result["schema"], "quillmere.restore/1");
    EXPECT_EQ(result["files_restored"], 5);
    struct stat copy {}, restored {};
    // Times are compared with the stored copy, not the source, since the copy is what the restore
    // reads.
    ASSERT_EQ(::stat((destination + "/Documents/docs/a.txt").c_str(), &copy), 0);
    ASSERT_EQ(::stat((target + "/docs/a.txt").c_str(), &restored), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, set-ID and sticky
    // bits.
    EXPECT_EQ(restored.st_mode & 07777, 0640u);
    EXPECT_EQ(restored.st_mtim.tv_sec, copy.st_mtim.tv_sec);
    EXPECT_EQ(restored.st_mtim.tv_nsec, copy.st_mtim.tv_nsec);
    // A name containing "quillmere-partial" would be a temporary file left behind by the restore.
    for (const auto &p : tree(target)) EXPECT_EQ(p.find("quillmere-partial"), std::string::npos) << p;
    // There is one file_started and one overall event for each of the five files.
    EXPECT_EQ(events_named("file_started").size(), 5u);
    EXPECT_EQ(events_named("overall").size(), 5u);
}

// Of the five files, top.txt matches its copy and is skipped, docs/a.txt differs and is kept, and
// the other three are written. With overwrite, those four now match and are skipped, while only
// a.txt is replaced.
TEST_F(RestoreTest, ExistingFilesAreKeptSkippedOrOverwritten) {
    // GIVEN a target holding one identical file and one that differs
    fs::create_directories(target + "/docs");
    std::ofstream(target + "/top.txt") << "top";
    std::ofstream(target + "/docs/a.txt") << "mine";

    // WHEN restored without --overwrite
    Record kept = restore();

    // THEN the differing file is kept and reported, the identical one skipped
    EXPECT_EQ(read_all(target + "/docs/a.txt"), "mine");
    EXPECT_EQ(kept["files_kept"], 1);
    EXPECT_EQ(kept["files_skipped"], 1);
    EXPECT_EQ(kept["files_restored"], 3);
    ASSERT_EQ(kept["kept"].size(), 1u);
    EXPECT_EQ(kept["kept"][0], target + "/docs/a.txt");

    // AND with --overwrite it is replaced
    RestoreOptions overwrite;
    overwrite.overwrite = true;
    Record replaced = restore(overwrite);
    EXPECT_EQ(read_all(target + "/docs/a.txt"), "alpha");
    EXPECT_EQ(replaced["files_restored"], 1);
    EXPECT_EQ(replaced["files_skipped"], 4);
    EXPECT_EQ(replaced["files_kept"], 0);
}

// A dry run must leave all of root byte-identical, yet report the counts a real run would give: 5
// restored into a missing target, or 4 restored and 1 kept when top.txt differs.
TEST_F(RestoreTest, DryRunListsButWritesNothing) {
    struct Case {
        const char *name;
        bool target_exists;
    };
    for (const Case &c : {Case{"target missing", false}, Case{"target with a differing file", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        if (c.target_exists) {
            fs::create_directories(target);
            std::ofstream(target + "/top.txt") << "changed";
        }
        const auto before = tree(root);
        RestoreOptions options;
        options.dry_run = true;
        Record result = restore(options);
        EXPECT_EQ(tree(root), before);
        EXPECT_EQ(result["dry_run"], true);
        EXPECT_EQ(result["files_restored"], c.target_exists ? 4 : 5);
        EXPECT_EQ(result["files_kept"], c.target_exists ? 1 : 0);
        if (c.target_exists) {
            EXPECT_EQ(read_all(target + "/top.txt"), "changed");
        }
        // No file_started events means no file was opened for writing.
        EXPECT_TRUE(events_named("file_started").empty());
        // The recorder is cleared so that the next case's event check starts empty.
        clear_recorder();
    }
}

TEST_F(RestoreTest, CancelDuringAFileLeavesNoPartialAndKeepsFinishedFiles) {
    // GIVEN a backed-up file of several chunks, restored after the others
    write_file("zz/big.bin", std::string(9 << 20, 'b'));
    engine().run_incremental(set_id, destination, false, source_id);
    clear_recorder();
    // The first progress event for big.bin arms cancel_when, so the engine stops at its next
    // cancel check while that file is still incomplete.
    on_event = [this](const Event &e) {
        if (e.name == "file_progress" && e.payload["path"].get<std::string>().find("big.bin") != std::string::npos)
            cancel_when = [] { return true; };
    };

    // WHEN cancelled after its first chunk
    Record result = restore();

    // THEN the big file and its partial are absent, the earlier ones complete
    EXPECT_EQ(result["cancelled"], true);
    EXPECT_FALSE(fs::exists(target + "/zz/big.bin"));
    for (const auto &p : tree(target)) EXPECT_EQ(p.find("quillmere-partial"), std::string::npos) << p;
    // b.txt was finished before the cancel and must stay whole.
    EXPECT_EQ(read_all(target + "/docs/deep/b.txt"), "beta");
    ASSERT_EQ(events_named("cancelled").size(), 1u);
    EXPECT_EQ(events_named("cancelled")[0]["operation"], "restore");
}

TEST_F(RestoreTest, LinksBelowTheTargetAreNeverFollowed) {
    const std::string outside = root + "/outside";
    struct Case {
        const char *name;
        bool swap_during_run;  // else the link stands there before the run
    };
    for (const Case &c : {Case{"link placed before", false}, Case{"link swapped in during the restore", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::create_directories(target);
        // The handler is reset at the start of each case, so that the case placing the link
        // beforehand runs with no swap.
        on_event = nullptr;
        if (!c.swap_during_run) {
            fs::create_symlink(outside, target + "/docs");
        } else {
            // After the first file of docs/ lands, docs/ becomes a link outside.
            on_event = [&](const Event &e) {
                if (e.name != "file_finished" || e.payload["destination"] != target + "/docs/a.txt") return;
                // The real folder is moved aside rather than deleted, so its existence proves the
                // swap ran.
                fs::rename(target + "/docs", root + "/docs-moved");
                fs::create_symlink(outside, target + "/docs");
            };
        }
        Record result = restore();
        EXPECT_TRUE(tree(outside).empty()) << "written through a link";
        EXPECT_TRUE(fs::is_symlink(target + "/docs"));
        if (c.swap_during_run) {
            EXPECT_TRUE(fs::exists(root + "/docs-moved")) << "the swap never happened";
        }
        if (!c.swap_during_run) {
            // Every file below docs/ fails with a clear message; the rest lands.
            EXPECT_EQ(result["errors"].size(), 3u) << result.dump(2);
            EXPECT_NE(result["errors"].dump().find("symbolic link"), std::string::npos);
            EXPECT_EQ(read_all(target + "/other/c.txt"), "gamma");
        }
        // Removing the moved folder keeps the next case's root clean.
        fs::remove_all(root + "/docs-moved");
        clear_recorder();
    }
}

// The copy of top.txt is replaced by a link to a file outside the backup. The restore must refuse
// it with a single error rather than read through the link.
TEST_F(RestoreTest, CopyReplacedByALinkIsNotRestoredThroughIt) {
    const std::string secret = root + "/secret";
    std::ofstream(secret) << "not from the backup";
    fs::remove(destination + "/Documents/top.txt");
    fs::create_symlink(secret, destination + "/Documents/top.txt");
    Record result = restore();
    EXPECT_FALSE(fs::exists(target + "/top.txt"));
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_NE(result["errors"][0].get<std::string>().find("symbolic link"), std::string::npos);
}

TEST_F(RestoreTest, CopyThatIsNotTheRecordedFileIsNeverGivenOut) {
    // A copy overwritten by another file (a drive that does not tell case
    // apart merged two names) must not come back as the recorded file.
    struct Case {
        const char *name;
        const char *copy_content;  // written over the copy of top.txt; "" leaves it
        bool digest;               // the record holds the source's digest
        bool restored;
    };
    // Only a size mismatch is caught without a digest. "TOP" has the same size as "top", so that
    // case is caught only because a digest is recorded.
    const Case cases[] = {
        {"copy intact", "", false, true},
        {"copy intact, digest recorded", "", true, true},
        {"another size", "a longer draft", false, false},
        {"same size, digest recorded", "TOP", true, false},
    };
    const std::string copy = destination + "/Documents/top.txt";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        // An empty copy_content rewrites "top", so each case starts from an intact copy no matter
        // what the previous case wrote.
        std::ofstream(copy, std::ios::trunc) << (*c.copy_content ? c.copy_content : "top");
        // The catalogue row for top.txt gets the source's SHA-256, or NULL, directly in the
        // database.
        sql::Statement(qm::sql::connection(*db), "UPDATE files SET sha256 = ? WHERE relative_path = 'top.txt'")
            .bind(1, c.digest ? std::optional<std::string>(sha256_file(source_root + "/top.txt")) : std::nullopt)
            .run();
        RestoreOptions one;
        one.paths = {"top.txt"};
        Record result = restore(one);
        EXPECT_EQ(fs::exists(target + "/top.txt"), c.restored);
        if (c.restored) {
            EXPECT_EQ(read_all(target + "/top.txt"), "top");
            EXPECT_TRUE(result["errors"].empty()) << result.dump(2);
        } else {
            ASSERT_EQ(result["errors"].size(), 1u) << result.dump(2);
            const std::string error = result["errors"][0];
            // The error must begin with the target path of the refused file.
            EXPECT_EQ(error.rfind(target + "/top.txt: ", 0), 0u) << error;
            EXPECT_NE(error.find("catalogue records"), std::string::npos) << error;
        }
        for (const auto &p : tree(target)) EXPECT_EQ(p.find("quillmere-partial"), std::string::npos) << p;
    }
}

// This always fails with EINVAL, so the no-replace rename is unavailable to the engine during the
// test.
int refuse_noreplace(int, const char *, int, const char *, unsigned int) {
    errno = EINVAL;  // what FUSE filesystems (exFAT, sshfs) answer
    return -1;
}
// This always fails with EPERM, which removes hard links as a way to publish a finished file.
int refuse_link(int, const char *, int, const char *, int) {
    errno = EPERM;  // exFAT has no hard links
    return -1;
}

// In both cases, a file written at top.txt when its file_started event fires must survive. The
// engine reports it as "appeared" and still restores the other four files.
TEST_F(RestoreTest, TargetWithoutTheNoReplaceRenameStillRestoresAndKeepsWhatAppears) {
    struct Case {
        const char *name;
        int (*link)(int, const char *, int, const char *, int);
    };
    for (const Case &c : {Case{"hard links", ::linkat}, Case{"no hard links", refuse_link}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        clear_recorder();
        qm::fs::rename_at2 = refuse_noreplace;
        qm::fs::link_at = c.link;
        // A file that appears at top.txt while it is being written is kept.
        on_event = [this](const Event &e) {
            if (e.name == "file_started" && e.payload["destination"] == target + "/top.txt")
                std::ofstream(target + "/top.txt") << "theirs";
        };
        Record result = restore();
        // The hooks are put back before any assertion, so that an ASSERT leaving the test early
        // cannot leave the global functions replaced for later tests.
        on_event = nullptr;
        qm::fs::rename_at2 = ::renameat2;
        qm::fs::link_at = ::linkat;
        EXPECT_EQ(result["files_restored"], 4);
        ASSERT_EQ(result["errors"].size(), 1u) << result.dump(2);
        EXPECT_NE(result["errors"][0].get<std::string>().find("appeared"), std::string::npos);
        EXPECT_EQ(read_all(target + "/top.txt"), "theirs");
        EXPECT_EQ(read_all(target + "/docs/deep/b.txt"), "beta");
        for (const auto &p : tree(target)) EXPECT_EQ(p.find("quillmere-partial"), std::string::npos) << p;
    }
}

}  // namespace
}  // namespace qm::testing

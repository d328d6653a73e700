// SPDX-License-Identifier: GPL-3.0-or-later
// Verify: a clean backup passes; deleted, flipped, truncated and link-replaced
// copies are found with and without a stored digest; repair puts exactly
// those right.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "support/engine_fixture.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

void flip_byte(const std::string &path, std::size_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x01));
}

class VerifyTest : public EngineFixture {
protected:
    std::string copy(const std::string &relative) const { return destination + "/Documents/" + relative; }

    // Problems of a verify result by relative path.
    static std::map<std::string, Record> problems_of(const Record &result) {
        std::map<std::string, Record> out;
        for (const Record &p : result["problems"]) out[p["relative_path"].get<std::string>()] = p;
        return out;
    }

    void back_up(bool digest) {
        auto e = engine();
        e.generate_baseline(set_id, source_id);
        Record report = e.run_incremental(set_id, destination, digest, source_id);
        ASSERT_EQ(report["errors"].size(), 0u) << report.dump();
    }
};

TEST_F(VerifyTest, CleanBackupPassesWithEveryFileCheckedAndNothingWritten) {
    // GIVEN a small tree, a large file read in several chunks and an empty one
    write_file("a.txt", "alpha");
    write_file("sub/b.txt", "beta");
    write_file("empty", "");
    write_file("big.bin", std::string(9 << 20, 'q'));
    back_up(false);
    const auto before = fs::last_write_time(copy("big.bin"));
    clear_recorder();

    // WHEN the backup is verified
    Record result = engine().run_verify(set_id, destination, source_id);

    // THEN every copy is ok, compared with its unchanged source
    EXPECT_EQ(result["schema"], "quillmere.verify/1");
    EXPECT_EQ(result["files_checked"], 4);
    EXPECT_EQ(result["files_ok"], 4);
    EXPECT_EQ(result["files_missing"], 0);
    EXPECT_EQ(result["files_damaged"], 0);
    EXPECT_EQ(result["files_unchecked"], 0);
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_TRUE(result["problems"].empty());
    // copy and source both read
    EXPECT_EQ(result["bytes_read"], 2 * (5 + 4 + (9 << 20)));
    EXPECT_EQ(fs::last_write_time(copy("big.bin")), before);
    ASSERT_EQ(events_named("plan").size(), 1u);
    EXPECT_EQ(events_named("plan")[0]["files_total"], 4);
    EXPECT_EQ(events_named("plan")[0]["phase"], "verify");
    EXPECT_EQ(events_named("phase")[0]["phase"], "VERIFYING");
    EXPECT_EQ(events_named("overall").size(), 4u);
    EXPECT_EQ(events_named("file_progress").size(), 1u + 1u + 3u);  // 9 MiB: two 4 MiB chunks and a rest
}

TEST_F(VerifyTest, FindsEachKindOfFaultWithAndWithoutStoredDigest) {
    struct Case {
        const char *name;
        bool digest;
        std::function<void(const std::string &root, const std::string &copy, const std::string &source)> fault;
        const char *problem;  // nullptr: ok; "unchecked": not checkable
        const char *found;    // part of the `found` text, or nullptr
    };
    const std::vector<Case> cases = {
        {"deleted", false, [](const std::string &, const std::string &c, const std::string &) { fs::remove(c); }, "missing",
         "nothing"},
        {"flipped byte, source as reference", false,
         [](const std::string &, const std::string &c, const std::string &) { flip_byte(c, 3); }, "damaged", "sha256 "},
        {"flipped byte, stored digest, source changed since", true,
         [](const std::string &, const std::string &c, const std::string &s) {
             flip_byte(c, 3);
             std::ofstream(s, std::ios::app) << "more";
         },
         "damaged", "sha256 "},
        {"truncated", false,
         [](const std::string &, const std::string &c, const std::string &) { fs::resize_file(c, 2); }, "damaged",
         "2 bytes"},
        {"replaced by a link to identical content", false,
         [](const std::string &root, const std::string &c, const std::string &) {
             const std::string twin = root + "/twin";
             fs::copy_file(c, twin);
             fs::remove(c);
             fs::create_symlink(twin, c);
         },
         "damaged", "symbolic link"},
        {"folder replaced by a link to an identical folder", false,
         [](const std::string &root, const std::string &c, const std::string &) {
             const std::string folder = fs::path(c).parent_path().string();
             fs::rename(folder, root + "/moved");
             fs::create_symlink(root + "/moved", folder);
         },
         "missing", "symbolic link"},
        {"source changed, no digest", false,
         [](const std::string &, const std::string &, const std::string &s) { std::ofstream(s, std::ios::app) << "more"; },
         "unchecked", nullptr},
        {"untouched, stored digest", true, [](const std::string &, const std::string &, const std::string &) {}, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GIVEN a fresh backup of one file (in a folder), then the fault
        TearDown();
        SetUp();
        const std::string source = write_file("dir/file.txt", "0123456789");
        back_up(c.digest);
        c.fault(root, copy("dir/file.txt"), source);

        // WHEN verified
        Record result = engine().run_verify(set_id, destination, source_id);

        // THEN the fault is counted and described
        auto problems = problems_of(result);
        if (!c.problem) {
            EXPECT_EQ(result["files_ok"], 1);
            EXPECT_TRUE(problems.empty());
        } else if (std::string(c.problem) == "unchecked") {
            EXPECT_EQ(result["files_unchecked"], 1);
            EXPECT_TRUE(problems.empty());
        } else {
            ASSERT_EQ(problems.count("dir/file.txt"), 1u) << result.dump(2);
            const Record &p = problems["dir/file.txt"];
            EXPECT_EQ(p["problem"], c.problem);
            EXPECT_EQ(p["path"], copy("dir/file.txt"));
            EXPECT_NE(p["found"].get<std::string>().find(c.found), std::string::npos) << p.dump();
            EXPECT_EQ(result[std::string("files_") + c.problem], 1);
            EXPECT_EQ(result["files_ok"], 0);
        }
    }
}

TEST_F(VerifyTest, RepairCopiesExactlyTheFaultyFilesAndASecondVerifyIsClean) {
    // GIVEN a backup with one deleted, one flipped, one truncated, one
    // link-replaced and one untouched copy
    for (const char *name : {"gone", "flipped", "short", "linked", "fine"}) write_file(name, std::string("content of ") + name);
    back_up(false);
    fs::remove(copy("gone"));
    flip_byte(copy("flipped"), 0);
    fs::resize_file(copy("short"), 1);
    const std::string outside = root + "/outside";
    std::ofstream(outside) << "content of linked";
    fs::remove(copy("linked"));
    fs::create_symlink(outside, copy("linked"));
    struct stat fine_before {};
    ASSERT_EQ(::stat(copy("fine").c_str(), &fine_before), 0);

    // WHEN verified with repair
    Record repaired = engine().run_verify(set_id, destination, source_id, true);

    // THEN the four are copied again, the link replaced (its target untouched),
    // and the untouched copy left alone
    EXPECT_EQ(repaired["files_missing"], 1);
    EXPECT_EQ(repaired["files_damaged"], 3);
    EXPECT_EQ(repaired["files_repaired"], 4);
    EXPECT_TRUE(repaired["not_repairable"].empty());
    for (const char *name : {"gone", "flipped", "short", "linked"}) EXPECT_EQ(read_all(copy(name)), std::string("content of ") + name);
    EXPECT_FALSE(fs::is_symlink(copy("linked")));
    EXPECT_EQ(read_all(outside), "content of linked");
    struct stat fine_after {};
    ASSERT_EQ(::stat(copy("fine").c_str(), &fine_after), 0);
    EXPECT_EQ(fine_after.st_ino, fine_before.st_ino);
    EXPECT_EQ(fine_after.st_mtim.tv_nsec, fine_before.st_mtim.tv_nsec);

    // AND a second verify is clean
    Record again = engine().run_verify(set_id, destination, source_id);
    EXPECT_EQ(again["files_ok"], 5) << again.dump(2);
    EXPECT_TRUE(again["problems"].empty());
}

TEST_F(VerifyTest, CopyNewerThanItsRecordButEqualToItsSourceIsNotDamaged) {
    struct Case {
        const char *name;
        bool digest;
        const char *new_content;
    };
    const std::vector<Case> cases = {
        {"grown, no digest", false, "0123456789 and more"},
        {"grown, stored digest", true, "0123456789 and more"},
        {"same size, stored digest", true, "9876543210"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // GIVEN a backup, then a run stopped after its new copy was renamed
        // into place and before its records were committed: the copy and the
        // source are the new content, the record still the old one
        const std::string source = write_file("dir/file.txt", "0123456789");
        back_up(c.digest);
        write_file("dir/file.txt", c.new_content);
        set_mtime(source, 1700000000.5);
        fs::copy_file(source, copy("dir/file.txt"), fs::copy_options::overwrite_existing);
        set_mtime(copy("dir/file.txt"), 1700000000.5);
        clear_recorder();

        // WHEN verified with repair
        Record result = engine().run_verify(set_id, destination, source_id, true);

        // THEN the copy is good, said so, and nothing is refused or rewritten
        EXPECT_EQ(result["files_ok"], 1) << result.dump(2);
        EXPECT_TRUE(result["problems"].empty());
        EXPECT_TRUE(result["not_repairable"].empty());
        EXPECT_EQ(result["files_repaired"], 0);
        bool said = false;
        for (const std::string &line : logs) said |= line.find("newer than its record") != std::string::npos;
        EXPECT_TRUE(said);
        EXPECT_EQ(read_all(copy("dir/file.txt")), c.new_content);
    }
}

TEST_F(VerifyTest, OutOfDateDigestIsNoDamageAndRepairLeavesRecordsThatVerify) {
    // GIVEN a backup with digests whose stored digests are of other content
    // (as an earlier version left them), one copy good, one damaged
    const std::string good = write_file("good.txt", "good content");
    write_file("hurt.txt", "hurt content");
    back_up(true);
    const std::string stale(64, 'a');
    sql::query(qm::sql::connection(*db), "UPDATE files SET sha256 = ?", stale);
    flip_byte(copy("hurt.txt"), 0);

    // WHEN verified
    Record checked = engine().run_verify(set_id, destination, source_id);

    // THEN only the damaged copy is a problem, and nothing is written
    EXPECT_EQ(checked["files_ok"], 1) << checked.dump(2);
    EXPECT_EQ(checked["files_damaged"], 1);
    EXPECT_EQ(file_row("good.txt")["sha256"], stale);

    // WHEN repaired
    Record repaired = engine().run_verify(set_id, destination, source_id, true);
    EXPECT_EQ(repaired["files_repaired"], 1);

    // THEN both records hold their copies' digests, and a second verify is
    // clean without a look at the sources
    EXPECT_NE(file_row("good.txt")["sha256"], stale);
    EXPECT_NE(file_row("hurt.txt")["sha256"], stale);
    fs::remove(good);
    fs::remove(source_root + "/hurt.txt");
    Record again = engine().run_verify(set_id, destination, source_id);
    EXPECT_EQ(again["files_ok"], 2) << again.dump(2);
    EXPECT_TRUE(again["problems"].empty());
}

TEST_F(VerifyTest, RepairNamesFilesWhoseSourceNoLongerMatches) {
    // GIVEN a deleted copy whose source changed since, and one whose source is gone
    const std::string changed = write_file("changed", "v1");
    const std::string vanished = write_file("vanished", "v1");
    back_up(false);
    fs::remove(copy("changed"));
    fs::remove(copy("vanished"));
    std::ofstream(changed, std::ios::app) << "v2";
    fs::remove(vanished);

    // WHEN verified with repair
    Record result = engine().run_verify(set_id, destination, source_id, true);

    // THEN neither is copied, both are named, and the copies stay missing
    EXPECT_EQ(result["files_repaired"], 0);
    ASSERT_EQ(result["not_repairable"].size(), 2u);
    const std::string all = result["not_repairable"].dump();
    EXPECT_NE(all.find("source changed since its backup"), std::string::npos) << all;
    EXPECT_NE(all.find("source not available"), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(copy("changed")));
}

TEST_F(VerifyTest, CancelledVerifyStopsAtOnceAndSaysSo) {
    // GIVEN a large file hashed in parallel with its source
    write_file("big.bin", std::string(20 << 20, 'z'));
    write_file("later.txt", "later");
    back_up(false);
    clear_recorder();
    on_event = [this](const Event &e) {
        if (e.name == "file_progress") cancel_when = [] { return true; };
    };

    // WHEN cancelled after the first chunk
    Record result = engine().run_verify(set_id, destination, source_id);

    // THEN the run ends with the cancelled flag, nothing counted as checked
    EXPECT_EQ(result["cancelled"], true);
    EXPECT_EQ(result["files_checked"], 0);
    ASSERT_FALSE(events_named("cancelled").empty());
    EXPECT_EQ(events_named("cancelled")[0]["operation"], "verify");
}

TEST_F(VerifyTest, MissingDestinationOrSourceIsARequestError) {
    write_file("a", "a");
    back_up(false);
    try {
        engine().run_verify(set_id, root + "/no-such-folder", source_id);
        FAIL() << "expected a request error";
    } catch (const RequestError &e) {
        EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos) << e.what();
    }
    EXPECT_THROW(engine().run_verify(set_id, destination, std::nullopt), RequestError);
}

}  // namespace
}  // namespace qm::testing

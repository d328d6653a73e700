// SPDX-License-Identifier: GPL-3.0-or-later
// Backups onto a real exFAT drive (a loop device through FUSE, as a USB
// stick is mounted): names that differ only in case, modes and owners the
// drive cannot keep, and the no-replace rename it refuses. Needs root,
// mkfs.exfat, losetup and mount.exfat-fuse; skipped otherwise.
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "support/engine_fixture.h"
#include "support/process.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

bool have_program(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return true;
    return false;
}

class ExfatTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device";
        for (const char *p : {"mkfs.exfat", "losetup", "mount.exfat-fuse"})
            if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        const std::string image = root + "/exfat.img";
        std::ofstream(image).close();
        fs::resize_file(image, 64 << 20);
        ASSERT_EQ(test::run({"mkfs.exfat", image}).status, 0);
        auto attached = test::run({"losetup", "-f", "--show", image});
        if (attached.status != 0) GTEST_SKIP() << "no loop device: " << attached.err;
        loop = attached.out.substr(0, attached.out.find('\n'));
        destination = root + "/drive";
        fs::create_directories(destination);
        auto mounted = test::run({"mount.exfat-fuse", loop, destination});
        if (mounted.status != 0) GTEST_SKIP() << "exFAT cannot be mounted: " << mounted.err;
        is_mounted = true;
    }
    void TearDown() override {
        if (is_mounted) test::run({"umount", destination});
        if (!loop.empty()) test::run({"losetup", "-d", loop});
        EngineFixture::TearDown();
    }
    Record backup() { return engine().run_incremental(set_id, destination, false, source_id); }

    std::string loop;
    bool is_mounted = false;
};

TEST_F(ExfatTest, NamesThatDifferOnlyInCaseFailTheSecondAndNeverOverwriteTheFirst) {
    // GIVEN files and folders whose names differ only in case
    write_file("Report.txt", "the final text");
    write_file("report.txt", "draft");
    write_file("Sub/a.txt", "in Sub");
    write_file("sub/b.txt", "in sub");
    engine().generate_baseline(set_id, source_id);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // WHEN backed up to the exFAT drive
        Record report = backup();

        // THEN one of each pair is copied, the other is a per-file error
        // that says why, and nothing is counted as recovered
        std::vector<std::string> errors = report["errors"];
        ASSERT_EQ(errors.size(), 2u) << report.dump(2);
        int case_pairs = 0;
        for (const std::string &e : errors) {
            EXPECT_NE(e.find("does not tell upper and lower case apart"), std::string::npos) << e;
            case_pairs += e.rfind(source_root + "/report.txt: ", 0) == 0 || e.rfind(source_root + "/Report.txt: ", 0) == 0;
        }
        EXPECT_EQ(case_pairs, 1);
        EXPECT_EQ(report["files_recovered"], 0);
        EXPECT_EQ(report["files_copied"], run == 1 ? 2 : 0);
        // AND what stands on the drive is what the records claim
        int backed_up = 0;
        for (const std::string rel : {"Report.txt", "report.txt", "Sub/a.txt", "sub/b.txt"}) {
            const Record row = file_row(rel);
            if (row.is_null() || row["last_backup"].is_null()) continue;
            ++backed_up;
            EXPECT_EQ(read_all(destination + "/Documents/" + rel), read_all(source_root + "/" + rel)) << rel;
        }
        EXPECT_EQ(backed_up, 2);
    }

    // AND a restore writes nothing but what was backed up
    Record restored = engine().run_restore(set_id, destination, source_id, root + "/back", {});
    EXPECT_TRUE(restored["errors"].empty()) << restored.dump(2);
    for (const auto &rel : tree(root + "/back")) {
        if (fs::is_regular_file(root + "/back/" + rel)) {
            EXPECT_EQ(read_all(root + "/back/" + rel), read_all(source_root + "/" + rel)) << rel;
        }
    }
}

TEST_F(ExfatTest, ModesAndOwnersTheDriveCannotKeepComeBackFromTheCatalogue) {
    // GIVEN a private key and someone's set-user-ID program
    struct Case {
        const char *name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {{"id_ed25519", 0600, 0, 0}, {"bin/tool", 04755, 1000, 1000}, {"plain.txt", 0644, 1000, 100}};
    for (const Case &c : cases) {
        const std::string path = write_file(c.name, c.name);
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    engine().generate_baseline(set_id, source_id);
    Record report = backup();
    ASSERT_TRUE(report["errors"].empty()) << report.dump(2);
    fs::remove_all(source_root);

    // WHEN restored from the drive (whose files all show one made-up mode)
    Record restored = engine().run_restore(set_id, destination, source_id, source_root, {});

    // THEN each has its own mode and owner again
    EXPECT_TRUE(restored["errors"].empty()) << restored.dump(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::lstat((source_root + "/" + c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
}

TEST_F(ExfatTest, RestoreIntoTheDriveWorksWithoutTheNoReplaceRename) {
    // GIVEN a backup on an ordinary folder, with two names that differ only in case
    write_file("a.txt", "alpha");
    write_file("d/b.txt", "beta");
    write_file("Report.txt", "the final text");
    write_file("report.txt", "draft");
    engine().generate_baseline(set_id, source_id);
    ASSERT_TRUE(engine().run_incremental(set_id, root + "/plain", false, source_id)["errors"].empty());

    // WHEN restored into a folder on the exFAT drive, overwriting what differs
    RestoreOptions overwrite;
    overwrite.overwrite = true;
    Record restored = engine().run_restore(set_id, root + "/plain", source_id, destination + "/back", overwrite);

    // THEN every file is there (FUSE refuses RENAME_NOREPLACE with EINVAL),
    // but the second of the pair, which would replace the first
    EXPECT_EQ(restored["files_restored"], 3);
    EXPECT_EQ(read_all(destination + "/back/a.txt"), "alpha");
    EXPECT_EQ(read_all(destination + "/back/d/b.txt"), "beta");
    ASSERT_EQ(restored["errors"].size(), 1u) << restored.dump(2);
    const std::string error = restored["errors"][0];
    EXPECT_NE(error.find("does not tell upper and lower case apart"), std::string::npos) << error;
    const bool lower_refused = error.rfind(destination + "/back/report.txt: ", 0) == 0;
    const std::string kept = lower_refused ? "Report.txt" : "report.txt";
    EXPECT_EQ(read_all(destination + "/back/" + kept), read_all(source_root + "/" + kept));
}

}  // namespace
}  // namespace qm::testing

// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-cli schedule apply/list/remove/plug against a fake systemctl
// first on PATH that records its calls, and without any user manager; the
// plug-in run's --if-older-than and --wait-for-device with a fake lsblk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/record.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "support/fake_lsblk.h"
#include "support/fake_systemctl.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace qm::test;

namespace {


bool contains(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// A catalogue with the set "Docs" (id 1): one source with a file, a
// destination on a fake drive AAAA-1111; units go to cfg/systemd/user.
class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        folder_ = std::make_unique<qm::test::TempFolder>("qm-schedule");
        tmp = folder_->path();
        bin = tmp + "/bin";
        units = tmp + "/cfg/systemd/user";
        db_path = tmp + "/data/quillmere.db";
        source = tmp + "/src";
        mount = tmp + "/mnt";
        fs::create_directories(bin);
        fs::create_directories(mount + "/Backups");
        write_file(source + "/a.txt", "alpha");
        ::setenv("XDG_CONFIG_HOME", (tmp + "/cfg").c_str(), 1);
        qm::test::write_fake_lsblk(bin, drive_json());
        qm::test::write_fake_systemctl(bin);
        db = std::make_unique<qm::DatabaseManager>(db_path);
        ASSERT_EQ(cli({"set", "create", "Docs"}).status, 0);
        ASSERT_EQ(cli({"source", "add", "Docs", source}).status, 0);
        ASSERT_EQ(cli({"set", "destination", "Docs", mount + "/Backups"}).status, 0);
    }
    void TearDown() override {
        db.reset();
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        folder_.reset();
    }

    std::string drive_json() const {
        return R"({"blockdevices": [{"name": "sdb1", "uuid": "AAAA-1111", "label": "USB", "mountpoints": [")" +
               mount + R"("], "rm": true, "type": "part"}]})";
    }
    Outcome cli(std::vector<std::string> args) {
        args.insert(args.begin(), {qm::test::cli_path(), "--db", db_path});
        return qm::test::run(args, {}, std::chrono::seconds(60));
    }
    void store_schedule(std::int64_t set_id, const char *frequency, const char *time, const char *mode = "incremental",
                        bool enabled = true) {
        qm::sql::Statement(qm::sql::connection(*db), "DELETE FROM schedules WHERE backup_set_id=?").bind(1, set_id).run();
        qm::sql::Statement(qm::sql::connection(*db),
                           "INSERT INTO schedules(backup_set_id, mode, frequency, time_of_day, enabled) "
                           "VALUES(?, ?, ?, ?, ?)")
            .bind(1, set_id)
            .bind(2, mode)
            .bind(3, frequency)
            .bind(4, time)
            .bind(5, enabled ? 1 : 0)
            .run();
    }
    std::vector<std::string> unit_files() const {
        std::vector<std::string> names;
        if (fs::exists(units))
            for (const auto &e : fs::directory_iterator(units))
                if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> calls() const { return qm::test::fake_systemctl_calls(bin); }
    void clear_calls() const { qm::test::clear_fake_systemctl_calls(bin); }

    std::string tmp, bin, units, db_path, source, mount, old_path_;
    std::unique_ptr<qm::DatabaseManager> db;
    std::unique_ptr<qm::test::TempFolder> folder_;
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(Schedule, ApplyReapplyDisableAndRemoveThroughSystemctl) {
    // GIVEN two sets with enabled definitions
    ASSERT_EQ(cli({"set", "create", "Pics"}).status, 0);
    ASSERT_EQ(cli({"source", "add", "Pics", source}).status, 0);
    ASSERT_EQ(cli({"set", "destination", "Pics", mount + "/Backups"}).status, 0);
    store_schedule(1, "daily", "02:30");
    store_schedule(2, "hourly", "00:15", "zip");
    clear_calls();

    // WHEN applied
    Outcome first = cli({"schedule", "apply"});

    // THEN the four units are written and the timers enabled after one reload
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(unit_files(), (Strings{"quillmere-set-1.service", "quillmere-set-1.timer", "quillmere-set-2.service",
                                     "quillmere-set-2.timer"}));
    EXPECT_EQ(calls(), (Strings{"--user is-system-running", "--user daemon-reload",
                                "--user enable --now quillmere-set-1.timer quillmere-set-2.timer"}));
    const std::string service = read_file(units + "/quillmere-set-1.service");
    const std::string cli_real = fs::canonical(qm::test::cli_path()).string();
    EXPECT_TRUE(contains(service, "ExecStart=\"" + cli_real + "\" \"--db\" \"" + db_path +
                                      "\" \"backup\" \"1\" \"1\" \"--notify\" \"--wait-catalogue\" \"3600\" \"--report\" \"" + tmp +
                                      "/data/reports/set-1-source-1.html\"\n"))
        << service;
    EXPECT_TRUE(fs::is_directory(tmp + "/data/reports"));
    EXPECT_TRUE(contains(read_file(units + "/quillmere-set-2.timer"), "OnCalendar=*-*-* *:15:00\n"));
    EXPECT_TRUE(contains(read_file(units + "/quillmere-set-2.service"), "\"zip\" \"2\""));

    // WHEN applied again: nothing written, nothing reloaded or enabled
    struct stat before {};
    ASSERT_EQ(::stat((units + "/quillmere-set-1.timer").c_str(), &before), 0);
    clear_calls();
    Outcome again = cli({"schedule", "apply"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(calls(), (Strings{"--user is-system-running", "--user is-enabled quillmere-set-1.timer",
                                "--user is-enabled quillmere-set-2.timer"}));
    struct stat after {};
    ASSERT_EQ(::stat((units + "/quillmere-set-1.timer").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // The list shows the definitions, the state and the manager's next run
    Outcome list = cli({"schedule", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "1\tDocs\tdaily 02:30 incremental enabled\tplug off\tenabled\tWed 2030-01-02 02:00:00 UTC\n"
                        "2\tPics\thourly 00:15 zip enabled\tplug off\tenabled\tWed 2030-01-02 02:00:00 UTC\n");
    Outcome json = cli({"schedule", "list", "--json"});
    const qm::Record rows = qm::Record::parse(json.out);
    EXPECT_EQ(rows[0]["installed"], true);
    EXPECT_EQ(rows[0]["next_run"], "Wed 2030-01-02 02:00:00 UTC");

    // WHEN Pics's definition is disabled and applied alone
    store_schedule(2, "hourly", "00:15", "zip", false);
    clear_calls();
    EXPECT_EQ(cli({"schedule", "apply", "Pics"}).status, 0);
    // THEN its timer is disabled before its files go; Docs keeps its units
    EXPECT_EQ(calls(), (Strings{"--user is-system-running", "--user disable --now quillmere-set-2.timer",
                                "--user daemon-reload"}));
    EXPECT_EQ(unit_files(), (Strings{"quillmere-set-1.service", "quillmere-set-1.timer"}));

    // WHEN Docs is deleted: apply of every set removes the units of the
    // deleted set, but not those another catalogue wrote
    write_file(units + "/quillmere-set-9.timer", "# Catalogue: \"/elsewhere/q.db\"\n[Timer]\nOnCalendar=daily\n");
    ASSERT_EQ(cli({"set", "delete", "Docs"}).status, 0);
    clear_calls();
    EXPECT_EQ(cli({"schedule", "apply"}).status, 0);
    EXPECT_EQ(calls(), (Strings{"--user is-system-running", "--user disable --now quillmere-set-1.timer",
                                "--user daemon-reload"}));
    EXPECT_EQ(unit_files(), (Strings{"quillmere-set-9.timer"}));
}

TEST_F(Schedule, RemoveOneSetOrAllOfThisCatalogue) {
    ASSERT_EQ(cli({"set", "create", "Pics"}).status, 0);
    ASSERT_EQ(cli({"source", "add", "Pics", source}).status, 0);
    ASSERT_EQ(cli({"set", "destination", "Pics", mount + "/Backups"}).status, 0);
    store_schedule(1, "daily", "02:30");
    store_schedule(2, "weekly", "04:00");
    ASSERT_EQ(cli({"schedule", "apply"}).status, 0);
    write_file(units + "/quillmere-set-9.timer", "# Catalogue: \"/elsewhere/q.db\"\n");

    clear_calls();
    Outcome one = cli({"schedule", "remove", "Docs"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(calls(), (Strings{"--user is-system-running", "--user disable --now quillmere-set-1.timer",
                                "--user daemon-reload"}));
    EXPECT_EQ(unit_files(), (Strings{"quillmere-set-2.service", "quillmere-set-2.timer", "quillmere-set-9.timer"}));

    EXPECT_EQ(cli({"schedule", "remove", "--all"}).status, 0);
    EXPECT_EQ(unit_files(), (Strings{"quillmere-set-9.timer"}));
    EXPECT_EQ(cli({"schedule", "remove"}).status, 2);
}

TEST_F(Schedule, WithoutAUserManagerFilesAreWrittenAndTheCommandsPrinted) {
    store_schedule(1, "weekly", "03:00");
    struct Case {
        const char *name;
        bool systemctl_present;
    };
    for (const Case c : {Case{"systemctl answers offline", true}, Case{"no systemctl at all", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp + "/cfg");
        fs::remove(bin + "/systemctl");
        if (c.systemctl_present) qm::test::write_fake_systemctl(bin, false);
        // Only the fakes' folder: no real systemctl can answer either
        const std::string saved_path = std::getenv("PATH");
        ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        if (!c.systemctl_present && (fs::exists("/usr/bin/systemctl") || fs::exists("/bin/systemctl")))
            ::setenv("PATH", bin.c_str(), 1);

        Outcome out = cli({"schedule", "apply"});
        ::setenv("PATH", saved_path.c_str(), 1);

        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(unit_files(), (Strings{"quillmere-set-1.service", "quillmere-set-1.timer"}));
        EXPECT_TRUE(contains(out.out, "No systemd user manager answered. To finish, run:\n"
                                      "  systemctl --user daemon-reload\n"
                                      "  systemctl --user enable --now quillmere-set-1.timer\n"))
            << out.out;
    }
    // Once enabled by hand (the link systemctl leaves), a removal without a
    // manager takes the link along with the files
    fs::create_directories(units + "/timers.target.wants");
    fs::create_symlink(units + "/quillmere-set-1.timer", units + "/timers.target.wants/quillmere-set-1.timer");
    Outcome removed = cli({"schedule", "remove", "Docs"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(units + "/timers.target.wants/quillmere-set-1.timer")));
    EXPECT_EQ(unit_files(), Strings{});
    EXPECT_TRUE(contains(removed.out, "systemctl --user daemon-reload"));
}

TEST_F(Schedule, InvalidTimeRefusedNamingTheSetOthersStillApplied) {
    // GIVEN Docs installed at a valid time, and a second set Pics
    ASSERT_EQ(cli({"set", "create", "Pics"}).status, 0);
    ASSERT_EQ(cli({"source", "add", "Pics", source}).status, 0);
    ASSERT_EQ(cli({"set", "destination", "Pics", mount + "/Backups"}).status, 0);
    store_schedule(1, "daily", "02:00");
    ASSERT_EQ(cli({"schedule", "apply"}).status, 0);
    const std::string installed = read_file(units + "/quillmere-set-1.timer");

    // WHEN Docs's time becomes "25:99" as typed in the form, Pics gets a valid one
    store_schedule(1, "daily", "25:99");
    store_schedule(2, "daily", "01:00");
    Outcome out = cli({"schedule", "apply"});

    // THEN Docs is refused by name and keeps its units; Pics is installed
    EXPECT_EQ(out.status, 3);
    EXPECT_TRUE(contains(out.err, "error: backup set 'Docs' (1): time '25:99' is not a valid time of day")) << out.err;
    EXPECT_EQ(read_file(units + "/quillmere-set-1.timer"), installed);
    EXPECT_TRUE(fs::exists(units + "/quillmere-set-2.timer"));

    // A set without a source or a destination is refused the same way
    ASSERT_EQ(cli({"set", "create", "Empty"}).status, 0);
    store_schedule(3, "daily", "01:00");
    Outcome empty = cli({"schedule", "apply", "Empty"});
    EXPECT_EQ(empty.status, 3);
    EXPECT_TRUE(contains(empty.err, "backup set 'Empty' (3) has no source")) << empty.err;
    EXPECT_FALSE(fs::exists(units + "/quillmere-set-3.timer"));
}

TEST_F(Schedule, PlugInUnitsFollowTheSetting) {
    // A set whose destination is on no drive has nothing to watch
    ASSERT_EQ(cli({"set", "create", "Local"}).status, 0);
    qm::test::write_fake_lsblk(bin, R"({"blockdevices": []})");
    ASSERT_EQ(cli({"set", "destination", "Local", tmp}).status, 0);
    Outcome refused = cli({"schedule", "plug", "Local", "on"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(contains(refused.err, "'Local' has no saved destination on a drive with a UUID")) << refused.err;
    EXPECT_EQ(cli({"schedule", "plug", "Docs", "maybe"}).status, 2);

    // WHEN plug-in runs are turned on for Docs (no timer) and applied
    Outcome on = cli({"schedule", "plug", "Docs", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(db->setting("schedule_plug.set_1"), "on");
    clear_calls();
    ASSERT_EQ(cli({"schedule", "apply", "Docs"}).status, 0);

    // THEN the path unit watches the drive's UUID and is enabled
    EXPECT_EQ(unit_files(), (Strings{"quillmere-set-1-plug.path", "quillmere-set-1-plug.service"}));
    EXPECT_TRUE(contains(read_file(units + "/quillmere-set-1-plug.path"), "PathChanged=/dev/disk/by-uuid/AAAA-1111\n"));
    EXPECT_EQ(calls().back(), "--user enable --now quillmere-set-1-plug.path");

    // WHEN turned off again
    ASSERT_EQ(cli({"schedule", "plug", "Docs", "off"}).status, 0);
    clear_calls();
    ASSERT_EQ(cli({"schedule", "apply", "Docs"}).status, 0);
    EXPECT_EQ(unit_files(), Strings{});
    EXPECT_EQ(calls()[1], "--user disable --now quillmere-set-1-plug.path");
}

TEST_F(Schedule, IfOlderThanSkipsARecentSuccessOfThatSource) {
    // GIVEN a first backup with the option: nothing recorded yet, so it runs
    ASSERT_EQ(cli({"baseline", "Docs", source}).status, 0);
    Outcome first = cli({"backup", "Docs", source, "--if-older-than", "20"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(read_file(mount + "/Backups/src/a.txt"), "alpha");

    // WHEN the source changes and the plug-in run comes again within the hours
    write_file(source + "/b.txt", "beta");
    Outcome skipped = cli({"backup", "Docs", source, "--if-older-than", "20"});

    // THEN it ends at once with one line, nothing copied
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(skipped.out, "");
    EXPECT_TRUE(contains(skipped.err, "Skipped: the last successful run of source 1 ended ")) << skipped.err;
    EXPECT_FALSE(fs::exists(mount + "/Backups/src/b.txt"));

    // With 0 hours it runs
    Outcome zero = cli({"backup", "Docs", source, "--if-older-than", "0"});
    EXPECT_EQ(zero.status, 0) << zero.err;
    EXPECT_EQ(read_file(mount + "/Backups/src/b.txt"), "beta");

    // A run with a failed file is no success: the next plug-in run still goes
    // ahead (a folder stands where the new file's copy would go)
    qm::sql::exec(qm::sql::connection(*db), "DELETE FROM settings WHERE key LIKE 'last_success.%'");
    write_file(source + "/c.txt", "gamma");
    write_file(mount + "/Backups/src/c.txt/keep", "a folder in the copy's place");
    EXPECT_EQ(cli({"backup", "Docs", source}).status, 1);
    EXPECT_EQ(db->setting("last_success.source_1"), std::nullopt);
}

TEST_F(Schedule, WaitForDeviceFindsTheDriveMountedLate) {
    // GIVEN an lsblk that shows the drive from its third call on
    const std::string script = bin + "/lsblk";
    write_file(script,
               "#!/bin/sh\n"
               "here=\"${0%/*}\"\n"
               "n=$(cat \"$here/lsblk.count\" 2>/dev/null || echo 0)\n"
               "echo $((n + 1)) > \"$here/lsblk.count\"\n"
               "if [ \"$n\" -ge 2 ]; then cat \"$here/lsblk.out\"; else echo '{\"blockdevices\": []}'; fi\n");
    ::chmod(script.c_str(), 0755);
    ASSERT_EQ(cli({"baseline", "Docs", source}).status, 0);

    // WITHOUT waiting the run cannot find it
    fs::remove(bin + "/lsblk.count");
    Outcome no_wait = cli({"backup", "Docs", source});
    EXPECT_EQ(no_wait.status, 3);
    EXPECT_TRUE(contains(no_wait.err, "BACKUP DEVICE NOT FOUND")) << no_wait.err;

    // WITH --wait-for-device it asks again until the drive is there
    fs::remove(bin + "/lsblk.count");
    Outcome waited = cli({"backup", "Docs", source, "--wait-for-device", "30"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_TRUE(contains(waited.err, "Waiting up to 30 seconds for the drive of backup set 'Docs'")) << waited.err;
    EXPECT_EQ(read_file(mount + "/Backups/src/a.txt"), "alpha");

    // A drive that never comes ends the wait with the same error
    qm::test::write_fake_lsblk(bin, R"({"blockdevices": []})");
    const auto start = std::chrono::steady_clock::now();
    Outcome gave_up = cli({"backup", "Docs", source, "--wait-for-device", "2"});
    EXPECT_EQ(gave_up.status, 3);
    EXPECT_TRUE(contains(gave_up.err, "BACKUP DEVICE NOT FOUND")) << gave_up.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(cli({"backup", "Docs", source, "--wait-for-device", "soon"}).status, 2);
}

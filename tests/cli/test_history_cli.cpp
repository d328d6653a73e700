// SPDX-License-Identifier: GPL-3.0-or-later
// Run history from the command line: a row for every way a run ends, the
// row and the file records committing together (a run killed before its
// commit leaves neither), --require-space on a small tmpfs, and the output
// and exit status of `history`, `report` and `status`.
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_read.h"
#include "common/json_text.h"
#include "database/manager.h"
#include "database/run_history.h"
#include "database/sqlite.h"
#include "support/cli_fixture.h"
#include "support/fake_lsblk.h"

namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

class HistoryCli : public qm::test::CliFixture {
protected:
    HistoryCli() : CliFixture("qm-history") {}
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(root + "/bin");
        qm::test::write_fake_lsblk(root + "/bin", R"({"blockdevices": []})");
        write_file(source + "/a.txt", "alpha");
        write_file(source + "/b.txt", "bravo");
        EXPECT_EQ(cli({"set", "create", "Docs"}).status, 0);
        EXPECT_EQ(cli({"source", "add", "Docs", source}).status, 0);
    }
    void TearDown() override {
        if (mounted) ::umount2(dest.c_str(), MNT_DETACH);
        CliFixture::TearDown();
    }

    std::vector<Record> runs() {
        qm::DatabaseManager store(db);
        return qm::sql::query(qm::sql::connection(store), "SELECT * FROM backup_runs ORDER BY id");
    }
    std::string last_outcome() {
        qm::DatabaseManager store(db);
        const auto list = qm::run_history(store, std::nullopt, 1);
        return list.empty() ? "<none>" : list.front().outcome;
    }

    // Starts a backup whose events go into a pipe, reads them until the first
    // file is in place (recorded, not committed), and leaves the run blocked
    // on the full pipe. Returns the child and the pipe's read end.
    std::pair<Child, int> backup_held_after_first_file() {
        for (int i = 0; i < 400; ++i) write_file(source + "/many/f" + std::to_string(i) + ".txt", "some bytes");
        const std::string fifo = root + "/events.fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Child child = qm::test::spawn_cli(with_db({"backup", "Docs", source, dest, "--events", fifo}));
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        std::string seen;
        char buf[512];
        while (seen.find("\"file_finished\"") == std::string::npos) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_NE(seen.find("\"file_finished\""), std::string::npos);
        return {child, fd};
    }

public:
    using CliFixture::dest;
    using CliFixture::source;
    bool mounted = false;
};

TEST_F(HistoryCli, EveryEndingOfARunLeavesOneRow) {
    struct Case {
        const char *name;
        std::function<void(HistoryCli &)> prepare;
        std::vector<std::string> args;
        int status;
        const char *mode;
        const char *outcome;
    };
    const std::vector<Case> cases = {
        {"complete", [](HistoryCli &) {}, {"backup", "Docs", "SRC", "DEST"}, 0, "incremental", "complete"},
        {"with errors", [](HistoryCli &t) { fs::create_directories(t.dest + "/Documents/a.txt/inside"); },
         {"backup", "Docs", "SRC", "DEST"}, 1, "incremental", "1 error"},
        {"missing source", [](HistoryCli &t) { fs::remove_all(t.source); }, {"backup", "Docs", "SRC", "DEST"}, 1,
         "incremental", "1 error"},
        {"failed: no destination saved", [](HistoryCli &) {}, {"backup", "Docs", "SRC"}, 3, "incremental", "failed"},
        {"verify failed: no destination saved", [](HistoryCli &) {}, {"verify", "Docs", "SRC"}, 3, "verify",
         "failed"},
        {"restore-zip belongs to no set", [](HistoryCli &) {},
         {"restore-zip", "DEST/none.zip", "--to", "DEST/restored"}, 3, nullptr, nullptr},
        {"zip", [](HistoryCli &) {}, {"zip", "Docs", "SRC", "DEST"}, 0, "zip", "complete"},
        {"baseline", [](HistoryCli &) {}, {"baseline", "Docs", "SRC"}, 0, "baseline", "complete"},
        {"compare", [](HistoryCli &) {}, {"compare", "Docs", "SRC"}, 0, "compare", "complete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        std::vector<std::string> args;
        for (const auto &a : c.args)
            args.push_back(a == "SRC" ? source : a.rfind("DEST", 0) == 0 ? dest + a.substr(4) : a);
        const Outcome r = cli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto rows = runs();
        if (!c.mode) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["mode"], c.mode);
        EXPECT_EQ(last_outcome(), c.outcome);
        // What the CLI printed is what the history keeps (a comparison keeps its counts).
        if (c.status != 3 && std::string(c.mode) != "compare")
            EXPECT_EQ(rows[0]["report_json"].get<std::string>() + "\n", r.out);
        if (c.status == 3) {
            const Record stored = qm::parse_json_text(rows[0]["report_json"].get<std::string>());
            EXPECT_EQ("error: " + stored["error"].get<std::string>() + "\n", r.err);
        }
    }
}

TEST_F(HistoryCli, CancelledRunHasItsRow) {
    auto [child, fd] = backup_held_after_first_file();
    ::kill(child.pid, SIGTERM);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    const Outcome r = qm::test::finish(child, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(last_outcome(), "cancelled");
}

TEST_F(HistoryCli, RunKilledBeforeItsCommitLeavesNeitherRowNorRecords) {
    // GIVEN a backup with its first file copied and recorded, not committed
    auto [child, fd] = backup_held_after_first_file();
    // WHEN it is killed there
    ::kill(child.pid, SIGKILL);
    ::close(fd);
    const Outcome r = qm::test::finish(child, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 128 + SIGKILL);
    // THEN the catalogue holds neither the run's row nor its records
    EXPECT_TRUE(runs().empty());
    qm::DatabaseManager store(db);
    EXPECT_TRUE(qm::sql::query(qm::sql::connection(store), "SELECT id FROM files").empty());
    // and a run that is let finish commits both
    EXPECT_EQ(cli({"backup", "Docs", source, dest}).status, 0);
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(qm::sql::query(qm::sql::connection(store), "SELECT id FROM files WHERE status = 'BACKED_UP'").size(), 402u);
}

TEST_F(HistoryCli, RequireSpaceStopsBeforeCopying) {
    // GIVEN a 3 MiB file and a destination of 1 MiB
    write_file(source + "/big.bin", std::string(3 << 20, 'b'));
    fs::create_directories(dest);
    ASSERT_EQ(::mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted = true;
    // WHEN the backup asks for the room it needs
    const Outcome refused = cli({"backup", "Docs", source, dest, "--require-space"});
    // THEN exit 3 with the reason, nothing copied, a failed run in the history
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("The destination has 1.0 MB free; this run needs 3.0 MB. Files that do not fit will "
                               "fail.\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("error: The destination has 1.0 MB free; this run needs 3.0 MB (--require-space).\n"),
              std::string::npos)
        << refused.err;
    // Only the copy folder that the run locked before planning is there.
    EXPECT_TRUE(fs::is_empty(dest + "/Documents"));
    EXPECT_EQ(last_outcome(), "failed");
    // Without the option the run warns and goes on: the small files fit
    const Outcome warned = cli({"backup", "Docs", source, dest});
    EXPECT_EQ(warned.status, 1);
    EXPECT_NE(warned.err.find("The destination has 1.0 MB free"), std::string::npos);
    EXPECT_TRUE(fs::exists(dest + "/Documents/a.txt"));
}

TEST_F(HistoryCli, HistoryAndReportCommands) {
    // GIVEN a baseline, a backup and a failed backup of Docs, and a run of another set
    ASSERT_EQ(cli({"baseline", "Docs", source}).status, 0);
    const Outcome backup = cli({"backup", "Docs", source, dest});
    ASSERT_EQ(backup.status, 0);
    ASSERT_EQ(cli({"backup", "Docs", source}).status, 3);
    ASSERT_EQ(cli({"set", "create", "Other"}).status, 0);
    ASSERT_EQ(cli({"source", "add", "Other", root}).status, 0);
    ASSERT_EQ(cli({"compare", "Other", root}).status, 0);

    // WHEN history lists Docs
    const Outcome listed = cli({"history", "Docs"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 3u);
    // THEN newest first, nine tab-separated fields each
    const auto failed = fields(lines[0]), done = fields(lines[1]), base = fields(lines[2]);
    ASSERT_EQ(done.size(), 9u);
    EXPECT_EQ(failed[0], "3");
    EXPECT_EQ((std::vector<std::string>{failed[1], failed[2], failed[5], failed[6], failed[7], failed[8]}),
              (std::vector<std::string>{"Docs", "incremental", "failed", "0", "0", "1"}));
    EXPECT_EQ((std::vector<std::string>{done[0], done[1], done[2], done[5], done[6], done[7], done[8]}),
              (std::vector<std::string>{"2", "Docs", "incremental", "complete", "2", "10", "0"}));
    EXPECT_EQ(base[2], "baseline");
    EXPECT_EQ(done[3].size(), 25u);  // 2024-05-01T14:03:22+02:00
    EXPECT_EQ(lines_of(cli({"history"}).out).size(), 4u);
    EXPECT_EQ(lines_of(cli({"history", "--limit", "1"}).out), std::vector<std::string>{lines_of(cli({"history"}).out)[0]});
    const Record json = Record::parse(cli({"history", "Docs", "--json", "--limit=2"}).out);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[1]["outcome"], "complete");
    EXPECT_EQ(json[1]["files_copied"], 2);

    // WHEN a past run's report is written
    const std::string html = root + "/run2.html", saved = root + "/run2.JSON";
    const Outcome wrote = cli({"report", "2", saved});
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "Report saved: " + saved + "\n");
    // THEN it is the report the backup printed
    EXPECT_EQ(read_file(saved) + "\n", backup.out);
    EXPECT_EQ(cli({"report", "2", html}).status, 0);
    EXPECT_NE(read_file(html).find("<td>incremental</td>"), std::string::npos);
    EXPECT_EQ(cli({"report", "3", root + "/failed.pdf"}).status, 0);
    EXPECT_EQ(read_file(root + "/failed.pdf").rfind("%PDF-", 0), 0u);

    // Mistakes are usage errors
    struct Bad {
        std::vector<std::string> args;
        const char *reason;
    } bad[] = {{{"report", "99", html}, "no run with id 99"},
               {{"report", "2", root + "/r.txt"}, "must end in .json, .html or .pdf"},
               {{"report", "x", html}, "RUN_ID must be a number"},
               {{"history", "Nope"}, "no backup set 'Nope'"},
               {{"history", "--limit", "0"}, "--limit must be a whole number"},
               {{"status", "--limit", "2"}, "does not apply to 'status'"}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.reason);
        const Outcome r = cli(b.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(b.reason), std::string::npos) << r.err;
    }
}

TEST_F(HistoryCli, StatusExitsOneWhenASetNeedsAttention) {
    // GIVEN a set with a saved destination and no backup yet
    fs::create_directories(dest);
    ASSERT_EQ(cli({"set", "destination", "Docs", dest}).status, 0);
    Outcome never = cli({"status"});
    // THEN it is overdue: exit 1
    EXPECT_EQ(never.status, 1);
    EXPECT_EQ(never.out, "Docs\t" + source + "\tnever\tnone\tpresent\t" + fields(lines_of(never.out).at(0)).at(5) + "\n");
    EXPECT_FALSE(fields(lines_of(never.out).at(0)).at(5).empty());

    // WHEN a backup succeeds, THEN all is well: exit 0
    ASSERT_EQ(cli({"backup", "Docs", source}).status, 0);
    Outcome good = cli({"status", "--json"});
    EXPECT_EQ(good.status, 0) << good.out;
    const Record line = Record::parse(good.out).at(0);
    EXPECT_EQ(line["last_outcome"], "complete");
    EXPECT_EQ(line["drive"], "present");
    EXPECT_EQ(line["overdue"], false);
    EXPECT_TRUE(line["free_bytes"].is_number_integer());

    // WHEN the next run fails, THEN exit 1 again
    fs::remove_all(dest);
    ASSERT_EQ(cli({"set", "destination", "Docs", root + "/gone"}).status, 0);
    ASSERT_EQ(cli({"backup", "Docs", source}).status, 3);
    Outcome bad = cli({"status"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(fields(lines_of(bad.out).at(0)).at(3), "failed");
    EXPECT_EQ(fields(lines_of(bad.out).at(0)).at(4), "absent");
}

}  // namespace

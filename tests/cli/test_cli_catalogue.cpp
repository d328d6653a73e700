// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue from the command line: reading commands beside a run that
// holds the write lock, a run refused (and recorded later) or waiting for
// it, and a catalogue that is missing where a command only reads.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "common/json_read.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

// Another connection that holds the catalogue's write lock with a write in
// progress, as a backup does from its first record to its end.
class LockHolder {
public:
    explicit LockHolder(const std::string &db) {
        EXPECT_EQ(sqlite3_open(db.c_str(), &conn_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(conn_, "BEGIN IMMEDIATE; UPDATE settings SET value = value;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~LockHolder() { release(); }
    void release() {
        if (!conn_) return;
        sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(conn_);
        conn_ = nullptr;
    }

private:
    sqlite3 *conn_ = nullptr;
};

unsigned mode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class CatalogueCli : public CliFixture {
protected:
    CatalogueCli() : CliFixture("qm-catalogue") {}
    void SetUp() override {
        CliFixture::SetUp();
        make_docs_set();
        write_file(source + "/a.txt", "alpha");
        other = root + "/src/Other";
        fs::create_directories(other);
        write_file(other + "/b.txt", "beta");
        ASSERT_EQ(cli({"set", "create", "Other"}).status, 0);
        ASSERT_EQ(cli({"source", "add", "Other", other}).status, 0);
    }
    std::string other;
};

TEST_F(CatalogueCli, ReadsWorkBesideAHeldCatalogueAndAnotherRunIsRefusedThenRecorded) {
    LockHolder holder(db);
    // Every reading command works beside the run that holds the lock
    const std::vector<std::vector<std::string>> reads = {
        {"set", "list"}, {"history"}, {"status"}, {"source", "list", "Docs"}, {"exclude", "list", "Docs"},
        {"export", "config", root + "/config.json"}};
    for (const auto &args : reads) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        const Outcome r = cli(args);
        EXPECT_TRUE(r.status == 0 || (args[0] == "status" && r.status == 1)) << r.status << ": " << r.err;
        EXPECT_EQ(r.err.find("locked"), std::string::npos) << r.err;
    }
    // A backup of another set is refused, naming the catalogue and why
    const Outcome refused = cli({"backup", "Other", other, dest});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("error: The catalogue " + db + " is in use: another run is writing to it"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(dest + "/Other/b.txt"));

    // Once the lock is free the refused run is in the history
    holder.release();
    const Outcome history = cli({"history", "--json"});
    ASSERT_EQ(history.status, 0) << history.err;
    const Record runs = qm::parse_json_text(history.out);
    ASSERT_EQ(runs.size(), 1u) << history.out;
    EXPECT_EQ(runs[0]["backup_set"], "Other");
    EXPECT_EQ(runs[0]["mode"], "incremental");
    EXPECT_EQ(runs[0]["outcome"], "failed");
}

TEST_F(CatalogueCli, RunWithWaitCatalogueWaitsForTheHolderAndThenRuns) {
    LockHolder holder(db);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.release();
    });
    const Outcome r = cli({"backup", "Docs", source, dest, "--wait-catalogue", "60"});
    releaser.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Waiting up to 60 seconds for the catalogue " + db), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dest + "/Documents/a.txt"), "alpha");
}

TEST_F(CatalogueCli, MissingCatalogueIsRefusedWhereACommandReadsAndCreatedPrivateWhereOneAdds) {
    const std::string typo = root + "/typo/nothere.db";
    const std::vector<std::vector<std::string>> reads = {
        {"status"}, {"set", "list"}, {"history"}, {"source", "list", "Docs"}, {"backup", "Docs", source, dest}};
    for (const auto &args : reads) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {"--db", typo};
        argv.insert(argv.end(), args.begin(), args.end());
        const Outcome r = run_cli(argv, {}, limit);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("error: No catalogue at " + typo), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(root + "/typo"));
    }
    // An empty file is never set up over
    write_file(root + "/empty.db", "");
    const Outcome empty = run_cli({"--db", root + "/empty.db", "set", "create", "X"}, {}, limit);
    EXPECT_EQ(empty.status, 3);
    EXPECT_NE(empty.err.find(root + "/empty.db is empty (0 bytes)"), std::string::npos) << empty.err;
    EXPECT_EQ(fs::file_size(root + "/empty.db"), 0u);

    // Creating a set starts a catalogue: the file 0600, the folders it made 0700
    const Outcome made = run_cli({"--db", typo, "set", "create", "New"}, {}, limit);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(mode_of(typo), 0600u);
    EXPECT_EQ(mode_of(root + "/typo"), 0700u);
    EXPECT_EQ(run_cli({"--db", typo, "set", "list"}, {}, limit).status, 0);
}

}  // namespace

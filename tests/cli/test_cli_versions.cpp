// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-cli set versions, set keep-zips, versions and restore --as-of as
// processes: settings stored and refused, the listing, and restoring an
// older version end to end.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/record.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

// Writes the file with the given modification time.
void write_file(const std::string &path, const std::string &content, time_t mtime) {
    qm::test::write_file(path, content);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class CliVersionsTest : public qm::test::CliFixture {
protected:
    CliVersionsTest() : CliFixture("qm-cli-versions") {}
    void SetUp() override {
        CliFixture::SetUp();
        write_file(source + "/a.txt", "first", 1600000000);
        make_docs_set();
    }
};

TEST_F(CliVersionsTest, SettingsAreStoredAndBadValuesRefused) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"set", "versions", "Docs", "30"}, 0, "Replaced copies kept for 30 days in backup set 'Docs'\n"},
        {{"set", "keep-zips", "Docs", "4"}, 0, "Newest 4 ZIP snapshots of each source kept in backup set 'Docs'\n"},
        {{"set", "versions", "Docs", "0"}, 2, ""},
        {{"set", "versions", "Docs", "-1"}, 2, ""},
        {{"set", "versions", "Docs", "month"}, 2, ""},
        {{"set", "keep-zips", "Docs", "off"}, 2, ""},
        {{"set", "keep-zips", "Nope", "3"}, 2, ""},
        {{"versions", "Docs", source, dest}, 2, ""},  // no --path
        {{"restore", "Docs", source, dest, "--to", "/tmp/x", "--as-of", "2024-02-30 10:00"}, 2, ""},
        {{"restore", "Docs", source, dest, "--to", "/tmp/x", "--as-of", "2024-01-01"}, 2, ""},
        {{"restore", "Docs", source, dest, "--to", "/tmp/x", "--as-of", "2024-01-01 25:00"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // THEN the good values stand as settings rows of the set
    Outcome config = cli({"export", "config", root + "/config.json"});
    ASSERT_EQ(config.status, 0) << config.err;
    const Record settings = Record::parse(read_file(root + "/config.json"))["settings"];
    EXPECT_EQ(settings["versions.set_1"], "30");
    EXPECT_EQ(settings["zips.set_1"], "4");
    // ... and 'off' and 'all' remove them
    EXPECT_EQ(cli({"set", "versions", "Docs", "off"}).status, 0);
    EXPECT_EQ(cli({"set", "keep-zips", "Docs", "all"}).status, 0);
    ASSERT_EQ(cli({"export", "config", root + "/config.json"}).status, 0);
    const Record after = Record::parse(read_file(root + "/config.json"))["settings"];
    EXPECT_FALSE(after.contains("versions.set_1"));
    EXPECT_FALSE(after.contains("zips.set_1"));
}

TEST_F(CliVersionsTest, ListsVersionsAndRestoresAnOlderOne) {
    // GIVEN versions on and a file backed up, changed and backed up again
    ASSERT_EQ(cli({"set", "versions", "Docs", "30"}).status, 0);
    ASSERT_EQ(cli({"backup", "Docs", source, dest}).status, 0);
    write_file(source + "/a.txt", "second!", 1600000100);
    Outcome second = cli({"backup", "Docs", source, dest});
    ASSERT_EQ(second.status, 0) << second.err;

    // WHEN the versions of the file are listed
    Outcome listed = cli({"versions", "Docs", source, dest, "--path", "a.txt", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Record rows = Record::parse(listed.out);

    // THEN the kept version comes first, then the current copy
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    const std::string stamp = rows[0]["stamp"].get<std::string>();
    EXPECT_EQ(rows[0]["path"], dest + "/.quillmere-versions/Documents/" + stamp + "/a.txt");
    EXPECT_EQ(rows[0]["size"], 5);
    EXPECT_EQ(rows[0]["mtime"], 1600000000.0);
    EXPECT_EQ(rows[0]["current"], false);
    EXPECT_TRUE(rows[1]["stamp"].is_null());
    EXPECT_EQ(rows[1]["path"], dest + "/Documents/a.txt");
    EXPECT_EQ(rows[1]["size"], 7);
    Outcome text = cli({"versions", "Docs", source, dest, "--path", "/a.txt"});
    EXPECT_EQ(text.out.rfind(rows[0]["kept_at"].get<std::string>() + "\t5\t", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("\ncurrent\t7\t"), std::string::npos) << text.out;
    EXPECT_EQ(cli({"versions", "Docs", source, dest, "--path", "none.txt"}).status, 3);

    // ... and a restore as of a minute before the stamp's run brings the old content back
    std::tm tm{};
    strptime(stamp.c_str(), "%Y%m%d_%H%M%S", &tm);  // in UTC
    const time_t before = timegm(&tm) - 60;
    char as_of[32];
    std::strftime(as_of, sizeof as_of, "%Y-%m-%d %H:%M", std::localtime(&before));
    Outcome restored = cli({"restore", "Docs", source, dest, "--to", root + "/back", "--as-of", as_of});
    EXPECT_EQ(read_file(root + "/back/a.txt"), "first") << restored.err << restored.out;
    EXPECT_EQ(Record::parse(restored.out)["as_of"], as_of);
    Outcome now = cli({"restore", "Docs", source, dest, "--to", root + "/now"});
    EXPECT_EQ(read_file(root + "/now/a.txt"), "second!");
}

}  // namespace

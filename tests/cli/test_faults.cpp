// SPDX-License-Identifier: GPL-3.0-or-later
// Faults met by quillmere-cli as a whole process, the cheap ones of the fault
// battery (faults/run.sh): a catalogue with junk in it, hostile lsblk output,
// and links and special files in a source that must be neither opened nor
// followed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/record.h"
#include "support/cli_fixture.h"
#include "support/fake_lsblk.h"


namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

class CliFaults : public qm::test::CliFixture {
protected:
    CliFaults() : CliFixture("qm-cli-faults") {
        // A blocked run is killed and fails its test instead of hanging the suite.
        limit = std::chrono::seconds(30);
    }
    void SetUp() override {
        CliFixture::SetUp();
        // No device from this machine's disks: a fake lsblk comes first on PATH.
        fs::create_directories(root + "/bin");
        qm::test::write_fake_lsblk(root + "/bin", R"({"blockdevices": []})");
    }
};

// A damaged catalogue is reported, never repaired by overwriting it: every
// command fails with "error: ..." and the file keeps its bytes.
TEST_F(CliFaults, JunkInTheCatalogueGivesAClearErrorAndDestroysNothing) {
    write_file(source + "/a.txt", "a");
    ASSERT_EQ(cli({"set", "create", "Docs"}).status, 0);
    ASSERT_EQ(cli({"source", "add", "Docs", source}).status, 0);
    ASSERT_EQ(cli({"baseline", "Docs", "1"}).status, 0);
    const std::string good = read_file(db);
    ASSERT_GT(good.size(), 8192u);

    struct Damage {
        const char *name;
        std::string bytes;
        const char *message;
    };
    const std::string junk_header = "THIS IS NOT A CATALOGUE, ONLY JUNK" + good.substr(34);
    const Damage cases[] = {
        {"junk over the header", junk_header, "file is not a database"},
        {"a text file", std::string(20000, 'j'), "file is not a database"},
        {"cut short", good.substr(0, 6000), "database disk image is malformed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string junk = root + "/data/junk.db";
        fs::remove(junk + "-wal");
        fs::remove(junk + "-shm");
        write_file(junk, c.bytes);
        const std::vector<std::vector<std::string>> commands{
            {"set", "list"}, {"backup", "Docs", "1", root + "/dest"}, {"baseline", "1", "1"}};
        for (const auto &args : commands) {
            std::vector<std::string> full{"--db", junk};
            full.insert(full.end(), args.begin(), args.end());
            const Outcome run = qm::test::run_cli(full, {}, limit);
            EXPECT_EQ(run.status, 3) << args[0] << ": " << run.err;
            EXPECT_EQ(run.err, std::string("error: ") + c.message + "\n") << args[0];
            EXPECT_EQ(run.out, "") << args[0];
            EXPECT_EQ(read_file(junk), c.bytes) << args[0] << " changed the catalogue file";
        }
    }
    EXPECT_FALSE(fs::exists(root + "/dest/Documents/a.txt"));
}

// lsblk's output is outside input: garbage or a failing tool lists nothing,
// and a label keeps its newline and markup as plain bytes.
TEST_F(CliFaults, HostileLsblkOutputListsNothingOrPlainText) {
    const std::string label = "line one\nline two <b>bold</b> &amp; <script>x</script>";
    struct Listing {
        const char *name;
        std::string output;
        int exit_code;
        std::size_t devices;
    };
    const Listing cases[] = {
        {"garbage", std::string("\x00\xff{{{ \"blockdevices\": [ garbage \x80", 33), 0, 0},
        {"deep nesting", R"({"blockdevices": )" + std::string(200000, '[') + std::string(200000, ']') + "}", 0, 0},
        {"null mount points",
         R"({"blockdevices": [{"uuid": "U-1", "mountpoints": [null], "children": [{"uuid": "U-2", "mountpoints": null}]}]})",
         0, 0},
        {"exit status 1", R"({"blockdevices": [{"uuid": "U-4", "mountpoints": ["/media/f"], "rm": true}]})", 1, 0},
        {"label with newline and markup",
         R"({"blockdevices": [{"uuid": "U-3", "label": "line one\nline two <b>bold</b> &amp; <script>x</script>", "mountpoints": ["/media/u/x"], "rm": true}]})",
         0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qm::test::write_fake_lsblk(root + "/bin", c.output, c.exit_code);
        const Outcome run = cli({"--json", "devices"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Record listed = Record::parse(run.out);
        ASSERT_EQ(listed.size(), c.devices);
        if (c.devices == 1) {
            EXPECT_EQ(listed[0]["label"], label);
        }
        EXPECT_EQ(cli({"devices"}).status, 0);
    }
}

// Links and special files in a source: a loop, a link to "..", a dangling
// link, FIFOs (one behind a link) and a socket. None is opened or followed,
// every operation ends, and only the regular files (and the link to one) are
// copied and archived.
TEST_F(CliFaults, LinksAndSpecialFilesAreNeitherOpenedNorFollowed) {
    write_file(source + "/a.txt", "a");
    write_file(source + "/sub/b.txt", "b");
    write_file(root + "/src/outside.txt", "must not be reached through '..'");
    fs::create_symlink("loop2", source + "/loop1");
    fs::create_symlink("loop1", source + "/loop2");
    fs::create_symlink("..", source + "/up");
    fs::create_symlink("/nonexistent/target", source + "/dangling");
    fs::create_symlink("a.txt", source + "/link-to-file");
    ASSERT_EQ(::mkfifo((source + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((source + "/sub/fifo2").c_str(), 0600), 0);
    fs::create_symlink("fifo", source + "/link-to-fifo");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = source + "/sock";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    ASSERT_EQ(cli({"set", "create", "Docs"}).status, 0);
    ASSERT_EQ(cli({"source", "add", "Docs", source}).status, 0);
    const std::string dest = root + "/dest";
    for (const char *op : {"baseline", "compare", "backup", "zip"}) {
        SCOPED_TRACE(op);
        std::vector<std::string> args{op, "Docs", "1"};
        if (std::string(op) == "backup" || std::string(op) == "zip") args.push_back(dest);
        const Outcome run = cli(args);
        ASSERT_NE(run.status, -1) << op << " blocked";
        EXPECT_EQ(run.status, 0) << run.err;
        const Record result = Record::parse(run.out);
        if (result.contains("errors")) {
            EXPECT_EQ(result["errors"], Record::array());
        }
    }
    ::close(sock);

    std::vector<std::string> copied;
    for (const auto &e : fs::recursive_directory_iterator(dest + "/Documents"))
        copied.push_back(fs::relative(e.path(), dest + "/Documents").string());
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"a.txt", "link-to-file", "sub", "sub/b.txt"}));
    EXPECT_EQ(read_file(dest + "/Documents/link-to-file"), "a");
}

}  // namespace

// Restore from ZIP archives: one made by Info-ZIP zip with names that are not
// UTF-8, empty files and folders; a damaged entry fails alone; names that
// would leave the target are refused.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "core/zip_writer.h"
#include "support/engine_fixture.h"
#include "support/process.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

class RestoreZipTest : public EngineFixture {
protected:
    // Makes `name`.zip in root from the folder root/name with Info-ZIP zip.
    std::string zip_folder(const std::string &name, std::vector<std::string> flags = {}) {
        std::vector<std::string> args = {"zip", "-r", "-q"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(name + ".zip");
        args.push_back(name);
        auto out = test::run(args, root);
        EXPECT_EQ(out.status, 0) << out.err;
        return root + "/" + name + ".zip";
    }
    Record restore_zip(const std::string &archive, RestoreOptions options = {}) {
        return engine().run_restore_zip(archive, root + "/out", options);
    }
};

TEST_F(RestoreZipTest, RestoresAnInfoZipArchiveByteForByte) {
    // GIVEN a tree with a Latin-1 name, an empty file, an empty folder and
    // a mode and time to keep, zipped by zip(1)
    const std::string tree_root = root + "/snap";
    const std::string latin1 = "caf\xe9.txt";
    fs::create_directories(tree_root + "/dir/emptydir");
    std::ofstream(tree_root + "/" + latin1) << "latin";
    std::ofstream(tree_root + "/empty.txt");
    std::string blob;
    for (long i = 0; i < 300000; ++i) blob += static_cast<char>((i * 7919) % 251);
    std::ofstream(tree_root + "/dir/blob.bin", std::ios::binary) << blob;
    ::chmod((tree_root + "/dir/blob.bin").c_str(), 0750);
    set_mtime(tree_root + "/dir/blob.bin", 1400000000);
    const std::string archive = zip_folder("snap");

    // WHEN restored
    Record result = restore_zip(archive);

    // THEN every file is back with its bytes, mode and time, and the empty folder too
    EXPECT_EQ(result["schema"], "quillmere.restore/1");
    EXPECT_EQ(result["mode"], "restore-zip");
    EXPECT_TRUE(result["errors"].empty()) << result.dump(2);
    EXPECT_EQ(result["files_restored"], 3);
    const std::string out = root + "/out/snap";
    EXPECT_EQ(read_all(out + "/" + latin1), "latin");
    EXPECT_TRUE(fs::is_regular_file(out + "/empty.txt"));
    EXPECT_EQ(fs::file_size(out + "/empty.txt"), 0u);
    EXPECT_EQ(read_all(out + "/dir/blob.bin"), blob);
    EXPECT_TRUE(fs::is_directory(out + "/dir/emptydir"));
    struct stat st {};
    ASSERT_EQ(::stat((out + "/dir/blob.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);

    // AND a second run finds every file identical, and --path picks one entry
    Record again = restore_zip(archive);
    EXPECT_EQ(again["files_skipped"], 3);
    EXPECT_EQ(again["files_restored"], 0);
    fs::remove_all(root + "/out");
    RestoreOptions one;
    one.paths = {"snap/" + latin1};
    Record picked = restore_zip(archive, one);
    EXPECT_EQ(picked["files_restored"], 1);
    EXPECT_EQ(tree(root + "/out"), (std::set<std::string>{"snap", "snap/" + latin1}));
}

TEST_F(RestoreZipTest, ADamagedEntryFailsAloneAndLeavesNoPartial) {
    // GIVEN a stored (uncompressed) archive with one byte of one entry flipped
    fs::create_directories(root + "/z");
    std::ofstream(root + "/z/good.txt") << "GOOD-CONTENT-GOOD";
    std::ofstream(root + "/z/bad.txt") << "BAD-CONTENT-MARKER";
    const std::string archive = zip_folder("z", {"-0"});
    std::string bytes = read_all(archive);
    const auto at = bytes.find("BAD-CONTENT-MARKER");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 4] ^= 0x20;
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

    // WHEN restored
    Record result = restore_zip(archive);

    // THEN the good entry lands, the bad one is an error naming the CRC
    EXPECT_EQ(read_all(root + "/out/z/good.txt"), "GOOD-CONTENT-GOOD");
    EXPECT_FALSE(fs::exists(root + "/out/z/bad.txt"));
    ASSERT_EQ(result["errors"].size(), 1u) << result.dump(2);
    EXPECT_NE(result["errors"][0].get<std::string>().find("bad.txt: the entry's CRC-32 does not match"),
              std::string::npos)
        << result["errors"][0];
    for (const auto &p : tree(root + "/out")) EXPECT_EQ(p.find("quillmere-partial"), std::string::npos) << p;
}

TEST_F(RestoreZipTest, EntryNamesThatWouldLeaveTheTargetAreRefused) {
    // GIVEN an archive with hostile names beside a normal one
    const std::string archive = root + "/hostile.zip";
    {
        ZipWriter w(archive);
        for (const char *name : {"../escape.txt", "/abs.txt", "a/../../up.txt", "fine.txt"}) {
            w.open_entry(name, dos_date_time(1400000000), S_IFREG | 0644);
            w.write("x", 1);
            w.close_entry();
        }
        w.close();
    }

    // WHEN restored into root/out
    Record result = restore_zip(archive);

    // THEN only the normal entry lands and the others are named as errors
    EXPECT_EQ(read_all(root + "/out/fine.txt"), "x");
    EXPECT_EQ(result["errors"].size(), 3u) << result.dump(2);
    EXPECT_FALSE(fs::exists(root + "/escape.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_FALSE(fs::exists(root + "/up.txt"));
    EXPECT_EQ(tree(root + "/out"), (std::set<std::string>{"fine.txt"}));
}

TEST_F(RestoreZipTest, NotAnArchiveIsARequestError) {
    std::ofstream(root + "/not.zip") << "plain text";
    EXPECT_THROW(restore_zip(root + "/not.zip"), RequestError);
    EXPECT_THROW(restore_zip(root + "/missing.zip"), RequestError);
}

}  // namespace
}  // namespace qm::testing

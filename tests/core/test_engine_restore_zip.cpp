// SPDX-License-Identifier: GPL-3.0-or-later
// Restore from ZIP archives: one made by Info-ZIP zip with names that are not
// UTF-8, empty files and folders; a damaged entry fails alone; names that
// would leave the target are refused.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "core/zip/zip_writer.h"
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
    // Stored and deflated: a flipped byte is caught by the CRC or by inflate.
    for (const char *level : {"-0", "-6"}) {
        SCOPED_TRACE(level);
        fs::remove_all(root + "/z");
        fs::remove_all(root + "/out");
        fs::remove(root + "/z.zip");
        // GIVEN an archive with one byte in the middle of one entry's data flipped
        fs::create_directories(root + "/z");
        std::ofstream(root + "/z/good.txt") << "GOOD-CONTENT-GOOD";
        std::string bad = "BAD-CONTENT-MARKER";
        for (int i = 0; i < 4000; ++i) bad += static_cast<char>('a' + (i * 7919) % 26);
        std::ofstream(root + "/z/bad.txt") << bad;
        const std::string archive = zip_folder("z", {level});
        std::string bytes = read_all(archive);
        const auto local = bytes.find("z/bad.txt");
        ASSERT_NE(local, std::string::npos);
        const auto u16 = [&](std::size_t at) {
            return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
        };
        const std::size_t start = local - 30;
        ASSERT_EQ(bytes.compare(start, 4, "PK\x03\x04"), 0);
        const std::size_t data = start + 30 + u16(start + 26) + u16(start + 28);
        const std::size_t stored = static_cast<std::size_t>(u16(start + 18));
        bytes[data + stored / 2] ^= 0x20;
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

        // WHEN first tried with a dry run, which writes nothing
        RestoreOptions dry;
        dry.dry_run = true;
        Record preview = restore_zip(archive, dry);
        EXPECT_FALSE(fs::exists(root + "/out"));

        // WHEN restored
        Record result = restore_zip(archive);

        // THEN the dry run named the same failure as the run
        EXPECT_EQ(preview["errors"], result["errors"]);
        EXPECT_EQ(preview["files_restored"], 1);

        // THEN the good entry lands, the bad one is an error naming the damage
        EXPECT_EQ(read_all(root + "/out/z/good.txt"), "GOOD-CONTENT-GOOD");
        EXPECT_FALSE(fs::exists(root + "/out/z/bad.txt"));
        ASSERT_EQ(result["errors"].size(), 1u) << result.dump(2);
        const std::string error = result["errors"][0].get<std::string>();
        EXPECT_TRUE(error.find("bad.txt: the entry's CRC-32 does not match") != std::string::npos ||
                    (std::string(level) != "-0" && error.find("bad.txt: the entry's data is damaged") != std::string::npos))
            << error;
        for (const auto &p : tree(root + "/out")) EXPECT_EQ(p.find("quillmere-partial"), std::string::npos) << p;
    }
}

TEST_F(RestoreZipTest, Zip64SizesAndOffsetsAreRead) {
    // GIVEN an archive whose every entry keeps its sizes and offset in ZIP64
    // fields (zip -fz), as entries over 4 GiB and archives past 4 GiB do
    fs::create_directories(root + "/fz/d");
    std::ofstream(root + "/fz/d/a.txt") << "hello";
    std::string blob;
    for (long i = 0; i < 200000; ++i) blob += static_cast<char>((i * 7919) % 251);
    std::ofstream(root + "/fz/blob.bin", std::ios::binary) << blob;
    const std::string archive = zip_folder("fz", {"-fz"});

    // WHEN previewed and restored
    Record preview = engine().restore_zip_preview(archive, root + "/out", {});
    Record result = restore_zip(archive);

    // THEN the sizes are the real ones and every entry comes back whole
    EXPECT_EQ(preview["files"], 2);
    EXPECT_EQ(preview["bytes"], static_cast<std::int64_t>(blob.size() + 5));
    EXPECT_TRUE(result["errors"].empty()) << result.dump(2);
    EXPECT_EQ(result["files_restored"], 2);
    EXPECT_EQ(read_all(root + "/out/fz/d/a.txt"), "hello");
    EXPECT_EQ(read_all(root + "/out/fz/blob.bin"), blob);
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

TEST_F(RestoreZipTest, SetUserAndGroupIdBitsAreDroppedSinceNoOwnerComesBack) {
    // GIVEN an archive (a snapshot of someone's own program, or a hostile
    // one) with set-user-ID and set-group-ID entries beside plain ones
    struct Case {
        const char *name;
        std::uint32_t stored, restored;
    };
    const Case cases[] = {
        {"suid.bin", 04755, 0755},
        {"sgid.bin", 02775, 0775},
        {"both.bin", 06711, 0711},
        {"sticky.bin", 01644, 01644},
        {"plain.bin", 0640, 0640},
    };
    const std::string archive = root + "/modes.zip";
    {
        ZipWriter w(archive);
        for (const Case &c : cases) {
            w.open_entry(c.name, dos_date_time(1400000000), S_IFREG | c.stored);
            w.write("x", 1);
            w.close_entry();
        }
        w.close();
    }

    // WHEN restored (as root, the files then belong to root)
    Record result = restore_zip(archive);

    // THEN the other bits come back, those two never
    EXPECT_TRUE(result["errors"].empty()) << result.dump(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::stat((root + "/out/" + c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.restored);
    }
}

TEST_F(RestoreZipTest, EndRecordCountingFewerEntriesThanTheDirectoryIsRefused) {
    // The end record's counts say 2 of 3 entries; in the second case its
    // directory size is cut to the first two entries as well.
    for (const bool cut_size : {false, true}) {
        SCOPED_TRACE(cut_size ? "count and size" : "count");
        const std::string archive = root + "/three.zip";
        fs::remove(archive);
        {
            ZipWriter w(archive);
            for (const char *name : {"one.txt", "two.txt", "three.txt"}) {
                w.open_entry(name, dos_date_time(1400000000), S_IFREG | 0644);
                w.write(name, 3);
                w.close_entry();
            }
            w.close();
        }
        std::string bytes = read_all(archive);
        const std::size_t end = bytes.rfind("PK\x05\x06");
        ASSERT_NE(end, std::string::npos);
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                            static_cast<unsigned char>(bytes[at + 1]) << 8);
        };
        const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
        ASSERT_EQ(u16(end + 10), 3u);
        bytes[end + 8] = bytes[end + 10] = 2;
        if (cut_size) {
            std::size_t pos = u32(end + 16);
            for (int i = 0; i < 2; ++i) pos += 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
            const std::size_t size = pos - u32(end + 16);
            for (int b = 0; b < 4; ++b) bytes[end + 12 + b] = static_cast<char>((size >> (8 * b)) & 0xFF);
        }
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

        // WHEN restored, THEN the archive is refused, naming the mismatch,
        // and nothing is written
        try {
            restore_zip(archive);
            FAIL() << "a restore of two of three entries went through";
        } catch (const RequestError &e) {
            EXPECT_NE(std::string(e.what()).find("more entries than its end record counts"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(root + "/out/one.txt"));
    }
}

TEST_F(RestoreZipTest, NotAnArchiveIsARequestError) {
    std::ofstream(root + "/not.zip") << "plain text";
    EXPECT_THROW(restore_zip(root + "/not.zip"), RequestError);
    EXPECT_THROW(restore_zip(root + "/missing.zip"), RequestError);
}

}  // namespace
}  // namespace qm::testing

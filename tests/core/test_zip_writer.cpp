// SPDX-License-Identifier: GPL-3.0-or-later
// ZipWriter and the snapshot naming helpers. Archives are read back with
// Python's zipfile and Info-ZIP's unzip, never with our own code.
#include "core/zip/zip_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "common/record.h"
#include "support/process.h"
#include "support/text.h"

namespace {

using qm::Record;

using qm::test::python;

// An empty path from python() means no interpreter was found; the tests that read archives back
// skip on that rather than fail.
bool have_python() { return !python().empty(); }

// Every entry as Python's zipfile sees it; names as hex of their raw bytes.
const char *const READER = R"PY(
import sys, json, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    raw = i.filename.encode("utf-8") if i.flag_bits & 0x800 else i.filename.encode("cp437")
    data = z.read(i)
    out["entries"].append({"name": raw.hex(), "flags": i.flag_bits, "system": i.create_system,
        "mode": i.external_attr >> 16, "date_time": list(i.date_time), "size": i.file_size,
        "method": i.compress_type, "crc": zlib.crc32(data)})
print(json.dumps(out))
)PY";

// Runs READER over the archive and parses the JSON it prints. When Python exits non-zero the
// failure is recorded and an empty object is returned, so the callers' lookups fail on missing
// keys instead of on a parse of partial output.
Record read_archive(const std::string &path) {
    const qm::test::Outcome r = qm::test::run({python(), "-c", READER, path});
    EXPECT_EQ(r.status, 0) << "python could not read " << path;
    return r.status == 0 ? Record::parse(r.out) : Record::object();
}

using qm::test::hex;
using qm::test::local_time;

// Seeds zlib's CRC-32 with crc32(0, Z_NULL, 0) and runs it over the whole string, widened to int64
// so it compares directly with the number Python prints for the same bytes.
std::int64_t crc_of(const std::string &data) {
    return static_cast<std::int64_t>(
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// Counts the entries of /proc/self/fd. The count includes ".", ".." and the descriptor opendir
// itself holds, but those are the same on every call, so only the difference between two calls
// means anything. Returns 0 when the folder cannot be opened.
int open_fd_count() {
    int count = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++count;
        ::closedir(d);
    }
    return count;
}

class ZipWriterTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so pattern holds the new folder's name afterwards and
    // each test gets its own empty folder.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-zip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // Removal errors go into ec and are ignored, so a test that left files behind still tears
    // down.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// Pseudo-random bytes: Deflate cannot shrink them, so sizes stay honest.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto &c : out) {
        // Each byte takes the top eight bits of the next state of a fixed multiply-and-add step,
        // so a given seed always yields the same bytes and a failing run can be repeated exactly.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

TEST_F(ZipWriterTest, EntriesReadBackWithNamesFlagsModesAndContent) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    struct Case {
        const char *label;
        std::string name;
        std::uint32_t mode;
        std::string content;
        bool utf8_flag;
    };
    // Each expected mode carries the regular-file type bits (0100000) as well as the permissions,
    // and must come back unchanged from the top 16 bits of the external attributes.
    const std::vector<Case> cases = {
        {"ascii text", "docs/readme.txt", 0100644, std::string(100000, 'a'), false},
        {"empty file", "docs/empty", 0100600, "", false},
        {"utf-8 name", "docs/caf\xc3\xa9 \xe2\x82\xac.txt", 0100755, "hi\n", true},
        {"non-utf-8 name kept byte for byte", "docs/bad\xff\xfe.bin", 0100640, "x", false},
        {"set-user-id bit", "bin/tool", 0104755, "#!/bin/sh\n", false},
        {"several chunks, incompressible", "big/noise.bin", 0100444, noise(5 * 1024 * 1024 + 17, 7), false},
    };
    // One timestamp for every entry; its conversion is checked on its own in the LocalZone test.
    const std::uint32_t when = qm::dos_date_time(1714572202);

    // WHEN
    const std::string path = dir + "/a.zip";
    {
        qm::ZipWriter w(path);
        for (const auto &c : cases) {
            // Each entry is opened, fed and closed before the next is opened. For the noise case
            // of 5,242,897 bytes the loop below hands over 3,145,729 and then 2,097,168 bytes; the
            // empty case makes no write call at all.
            w.open_entry(c.name, when, c.mode);
            // Uneven pieces, as a reader of a growing file would hand them over.
            for (std::size_t at = 0; at < c.content.size(); at += 3 * 1024 * 1024 + 1)
                w.write(c.content.data() + at, std::min<std::size_t>(3 * 1024 * 1024 + 1, c.content.size() - at));
            w.close_entry();
        }
        // close() is called inside the block, before the destructor runs, so the archive is
        // complete on disk when Python reads it.
        w.close();
    }

    // THEN
    const Record archive = read_archive(path);
    // testzip gives null when every entry's CRC checks out, otherwise the name of the first bad
    // entry.
    EXPECT_TRUE(archive["bad"].is_null());
    ASSERT_EQ(archive["entries"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const Record &e = archive["entries"][i];
        // Both sides are hex, so the non-UTF-8 name is compared byte for byte rather than through
        // any decoding.
        EXPECT_EQ(e["name"], hex(cases[i].name));
        // 0x800 is general purpose bit 11, the flag that marks a name as UTF-8; only the case with
        // a valid non-ASCII name should carry it.
        EXPECT_EQ((e["flags"].get<int>() & 0x800) != 0, cases[i].utf8_flag);
        EXPECT_EQ(e["system"], 3);  // Unix, so readers honour the mode
        EXPECT_EQ(e["mode"], cases[i].mode);
        // Method 8 is Deflate, expected for every entry, even the empty file and the
        // incompressible noise.
        EXPECT_EQ(e["method"], 8);
        EXPECT_EQ(e["size"], cases[i].content.size());
        EXPECT_EQ(e["crc"], crc_of(cases[i].content));
    }
    // A second, independent reader: -tqq tests every entry and prints nothing, so only the exit
    // status counts.
    EXPECT_EQ(qm::test::run({"unzip", "-tqq", path}).status, 0);
}

TEST_F(ZipWriterTest, EmptyArchiveIsValid) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    const std::string path = dir + "/empty.zip";
    {
        qm::ZipWriter w(path);
        // close() with no entry ever opened must still write a complete archive.
        w.close();
    }
    const Record archive = read_archive(path);
    EXPECT_TRUE(archive["entries"].empty());
    EXPECT_EQ(std::filesystem::file_size(path), 22u);  // the end record alone, no comment
}

// More than 65,535 entries need the ZIP64 end records, or strict readers stop
// at the 16-bit count.
TEST_F(ZipWriterTest, ManyEntriesGetZip64EndRecords) {
    const std::string path = dir + "/many.zip";
    // 70,000 is past 65,535, the most the 16-bit entry count of the classic end record can hold.
    const int count = 70000;
    {
        qm::ZipWriter w(path);
        const std::uint32_t when = qm::dos_date_time(1714572202);
        for (int i = 0; i < count; ++i) {
            // Empty entries keep the archive small; only the number of entries matters here.
            w.open_entry("f" + std::to_string(i), when, 0100644);
            w.close_entry();
        }
        w.close();
    }
    // zipinfo -h prints only the archive header, whose line gives the entry count taken from the
    // end records.
    const qm::test::Outcome r = qm::test::run({"zipinfo", "-h", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("number of entries: 70000"), std::string::npos) << r.out;
    EXPECT_EQ(qm::test::run({"unzip", "-tqq", path}).status, 0);
}

TEST_F(ZipWriterTest, CreationIsExclusiveAndNeverFollowsALink) {
    // GIVEN a file and a link to it where archives are to be created
    const std::string target = dir + "/target";
    // The file holds the four bytes "keep", checked after the attempts to show it was not
    // truncated.
    std::ofstream(target) << "keep";
    const std::string link = dir + "/link.zip";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = dir + "/dangling.zip";
    ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);

    // WHEN / THEN
    for (const std::string &path : {target, link, dangling}) {
        SCOPED_TRACE(path);
        // Each path already exists as a name, whether a file, a link to it or a link to nothing,
        // and each must make the constructor throw SystemError.
        EXPECT_THROW(qm::ZipWriter w(path), qm::SystemError);
    }
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
    // A writer that followed the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
}

TEST_F(ZipWriterTest, AbandonedWriterReleasesItsFile) {
    // Counted before the writer exists, so the comparison after its scope shows the destructor
    // released the descriptor even with an entry still open.
    const int before = open_fd_count();
    {
        qm::ZipWriter w(dir + "/abandoned.zip");
        w.open_entry("half", qm::dos_date_time(1714572202), 0100644);
        w.write("some bytes", 10);
    }  // neither the entry nor the archive was closed
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(ZipWriterTest, UnstorableNamesFailBeforeTheEntryAndTheArchiveGoesOn) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    const std::string path = dir + "/names.zip";
    {
        qm::ZipWriter w(path);
        const std::uint32_t when = qm::dos_date_time(1714572202);
        // A name of 70,000 bytes cannot fit the 16-bit name length field of a ZIP header, so
        // open_entry must throw AppError and leave no entry open.
        EXPECT_THROW(w.open_entry(std::string(70000, 'n'), when, 0100644), qm::AppError);
        EXPECT_FALSE(w.entry_open());
        // The same writer then takes a normal entry, and the archive holds only that one.
        w.open_entry("ok", when, 0100644);
        w.close_entry();
        w.close();
    }
    const Record archive = read_archive(path);
    ASSERT_EQ(archive["entries"].size(), 1u);
    EXPECT_EQ(archive["entries"][0]["name"], hex("ok"));
}

// The flag is expected only for names that contain non-ASCII bytes and are also well-formed UTF-8;
// plain ASCII and each kind of malformed sequence get false.
TEST(ZipNames, Utf8FlagOnlyForValidNonAsciiNames) {
    struct Case {
        const char *label;
        std::string name;
        bool flagged;
    };
    const Case cases[] = {
        {"ascii", "a/b.txt", false},
        {"two-byte letter", "caf\xc3\xa9", true},
        {"four-byte symbol", "\xf0\x9f\x93\x81 folder", true},
        {"stray byte", "a\xff", false},
        {"overlong slash", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"cut sequence", "x\xe2\x82", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qm::zip_name_needs_utf8_flag(c.name), c.flagged);
    }
}

TEST(ZipNames, SnapshotNamesAndEntryNames) {
    struct Case {
        const char *destination;
        const char *source;
        const char *archive;
        const char *partial;
    };
    const Case cases[] = {
        {"/media/usb/backup", "/home/user/Documents", "/media/usb/backup/Documents_20240501_140322.zip",
         "/media/usb/backup/.Documents_20240501_140322.quillmere-partial.zip"},
        {"/media/usb", "/", "/media/usb/_20240501_140322.zip", "/media/usb/._20240501_140322.quillmere-partial.zip"},
        {"/", "/srv/data", "/data_20240501_140322.zip", "/.data_20240501_140322.quillmere-partial.zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        // archive is the destination, "/", the last component of the source, "_", the stamp and
        // ".zip"; partial is the same name hidden by a leading dot with a longer suffix. The
        // source "/" gives an empty component, so the name starts with "_", and a destination of
        // "/" adds no second slash.
        const qm::SnapshotNames names = qm::snapshot_names(c.destination, c.source, "20240501_140322");
        EXPECT_EQ(names.archive, c.archive);
        EXPECT_EQ(names.partial, c.partial);
    }
    // Entry names join the folder name and the relative path with "/"; an empty folder name leaves
    // the relative path as it is.
    EXPECT_EQ(qm::snapshot_entry_name("Documents", "taxes/2023.pdf"), "Documents/taxes/2023.pdf");
    EXPECT_EQ(qm::snapshot_entry_name("", "etc/hosts"), "etc/hosts");  // the source "/"
}

// Local times in a fixed zone two hours east of UTC, without daylight saving.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous TZ, or its absence, is kept so TearDown can restore exactly that state.
        const char *old = std::getenv("TZ");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TZ", "QMT-2", 1);
        ::tzset();
    }
    void TearDown() override {
        // Restores or removes TZ and calls tzset again, so later tests see the original zone.
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalZone, DosTimeIsLocalAndRoundsSecondsDown) {
    struct Case {
        const char *label;
        std::time_t when;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {"odd second drops to even", local_time(2024, 5, 1, 14, 3, 21), 2024, 5, 1, 14, 3, 20},
        {"even second kept", local_time(2024, 5, 1, 14, 3, 22), 2024, 5, 1, 14, 3, 22},
        {"59 becomes 58", local_time(2024, 12, 31, 23, 59, 59), 2024, 12, 31, 23, 59, 58},
        {"first storable second", local_time(1980, 1, 1, 0, 0, 0), 1980, 1, 1, 0, 0, 0},
        {"last storable year", local_time(2107, 12, 31, 23, 59, 59), 2107, 12, 31, 23, 59, 58},
        // 1980-01-01 00:30 local is still 1979 in UTC: the local year decides.
        {"local year, not UTC", local_time(1980, 1, 1, 0, 30, 0), 1980, 1, 1, 0, 30, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The checks below unpack the DOS layout: years since 1980 from bit 25 up, month in bits
        // 21-24, day 16-20, hour 11-15, minute 5-10 and seconds halved in bits 0-4. So 21 seconds
        // is stored as 10 and reads back as 20.
        const std::uint32_t v = qm::dos_date_time(c.when);
        // Seven year bits allow 1980 to 1980 + 127 = 2107, which is why 2107 is the last storable
        // year.
        EXPECT_EQ(static_cast<int>(v >> 25) + 1980, c.year);
        EXPECT_EQ(static_cast<int>((v >> 21) & 15), c.month);
        EXPECT_EQ(static_cast<int>((v >> 16) & 31), c.day);
        EXPECT_EQ(static_cast<int>((v >> 11) & 31), c.hour);
        EXPECT_EQ(static_cast<int>((v >> 5) & 63), c.minute);
        EXPECT_EQ(static_cast<int>(v & 31) * 2, c.second);
    }
    // One second before 1980, a year well before it and the first second of 2108 all lie outside
    // that range, and each must throw AppError.
    for (std::time_t outside : {local_time(1979, 12, 31, 23, 59, 59), local_time(1975, 6, 1, 12, 0, 0),
                                local_time(2108, 1, 1, 0, 0, 0)}) {
        SCOPED_TRACE(outside);
        EXPECT_THROW(qm::dos_date_time(outside), qm::AppError);
    }
}

}  // namespace

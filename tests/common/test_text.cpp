// SPDX-License-Identifier: GPL-3.0-or-later
// JSON text rules, float display and byte-count formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "common/errors.h"

#include "common/json_text.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/utf8.h"

using qm::Record;

// Each case starts from an empty string, so the expected text is the whole output, quotes
// included; bytes that are not well-formed UTF-8 follow the same U+DC00+byte rule as the decoder
// below, each one given its own escape.
TEST(JsonText, StringEscapes) {
    struct Case { const char *name; std::string input; std::string expected; };
    const Case cases[] = {
        {"short escapes", "q\"b\\\b\f\n\r\t", R"("q\"b\\\b\f\n\r\t")"},
        {"other controls and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"slash kept", "a/b", R"("a/b")"},
        {"non-ascii lowercase hex", "caf\xc3\xa9 \xe2\x80\xa2", R"("caf\u00e9 \u2022")"},
        {"above U+FFFF as surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"undecodable byte", "a\xff" "b", R"("a\udcffb")"},
        {"truncated sequence", "\xe2\x82" "a", R"("\udce2\udc82a")"},
        {"encoded surrogate rejected", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
        {"overlong rejected", "\xc0\xaf", R"("\udcc0\udcaf")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        qm::append_json_string(out, c.input);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(JsonText, DocumentLayout) {
    // Keys come out in insertion order ("b" before "a"), nested levels add two spaces, empty
    // containers stay on one line, and there is no trailing newline; whole doubles keep ".0" while
    // the integer 1 does not.
    Record r = Record::object();
    r["b"] = 1;
    r["a"] = Record::array({1714567890.0, 0.0, 0.5, true, nullptr});
    r["empty_list"] = Record::array();
    r["empty_object"] = Record::object();
    r["nested"] = Record{{"z", "x"}};
    const std::string expected =
        "{\n"
        "  \"b\": 1,\n"
        "  \"a\": [\n"
        "    1714567890.0,\n"
        "    0.0,\n"
        "    0.5,\n"
        "    true,\n"
        "    null\n"
        "  ],\n"
        "  \"empty_list\": [],\n"
        "  \"empty_object\": {},\n"
        "  \"nested\": {\n"
        "    \"z\": \"x\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(qm::to_json_text(r), expected);
    EXPECT_EQ(qm::to_json_text(Record::array()), "[]");
}

// Every front end sorts, matches and shows names through this decoder: a byte
// outside well-formed UTF-8 must come back as U+DC00+byte and alone.
TEST(Utf8, EscapedDecoding) {
    struct Case { const char *name; std::string input; std::u32string expected; bool valid; };
    // Every case whose expected text contains a U+DC00+byte escape is also expected to fail
    // is_utf8, so the two functions agree on what counts as malformed.
    const Case cases[] = {
        {"ascii", "a/b", U"a/b", true},
        {"two to four bytes", "\xc3\xa9\xe2\x80\xa2\xf0\x9f\x98\x80", U"\u00e9\u2022\U0001F600", true},
        {"stray continuation", "a\x80" "b", U"a\xdc80" "b", false},
        {"truncated sequence", "\xe2\x82" "a", U"\xdce2\xdc82" "a", false},
        {"overlong", "\xc0\xaf", U"\xdcc0\xdcaf", false},
        {"encoded surrogate", "\xed\xa0\x80", U"\xdced\xdca0\xdc80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", U"\xdcf4\xdc90\xdc80\xdc80", false},
        {"cut at the end", "\xf0\x9f\x98", U"\xdcf0\xdc9f\xdc98", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::decode_utf8_escaped(c.input), c.expected);
        EXPECT_EQ(qm::is_utf8(c.input), c.valid);
    }
}

TEST(FloatRepr, ShortestRoundTrip) {
    struct Case { double v; const char *expected; };
    // Whole values keep ".0". Exponent form begins below 0.0001 (1e-05) and at 1e16, so the
    // 16-digit 1234567890123456.0 is still written out in full.
    const Case cases[] = {
        {0.0, "0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {1714567890.0, "1714567890.0"},
        {1714567890.123456, "1714567890.123456"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
        {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {1234567890123456.0, "1234567890123456.0"},
        {-2.5, "-2.5"}, {523.25, "523.25"}, {1e100, "1e+100"}, {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(qm::float_repr(c.v), c.expected);
    }
}

TEST(HumanSize, DesignExamples) {
    struct Case { std::int64_t n; const char *expected; };
    // Counts below 1024 print with no decimal. 1048535 is just under 1 MiB, and 1048535 / 1024 =
    // 1023.96, which rounds to "1024.0 KB" because the unit is chosen before rounding. 1 << 60
    // gives "1024.0 PB", so PB is the largest unit used.
    const Case cases[] = {
        {0, "0 B"}, {512, "512 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
        {1048535, "1024.0 KB"}, {1048576, "1.0 MB"}, {10737418241LL, "10.0 GB"},
        {1LL << 60, "1024.0 PB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(qm::human_size(c.n), c.expected);
    }
    // The double overload writes values below 1024 in float_repr's form, so 0.0 gives "0.0 B"
    // where the integer 0 gives "0 B".
    EXPECT_EQ(qm::human_size(0.0), "0.0 B");
    EXPECT_EQ(qm::human_size(1000.0), "1000.0 B");
    EXPECT_EQ(qm::human_size(523.25), "523.25 B");
    EXPECT_EQ(qm::human_size(0.00001), "1e-05 B");
    EXPECT_EQ(qm::human_size(1536.0), "1.5 KB");
}

TEST(WithCommas, Groups) {
    // Digits are grouped in threes from the right, and a minus sign goes before the first group.
    EXPECT_EQ(qm::with_commas(0), "0");
    EXPECT_EQ(qm::with_commas(999), "999");
    EXPECT_EQ(qm::with_commas(1000), "1,000");
    EXPECT_EQ(qm::with_commas(1234567), "1,234,567");
    EXPECT_EQ(qm::with_commas(-1234), "-1,234");
}

TEST(Paths, NormalForm) {
    struct Case { const char *in; const char *normal; const char *last; const char *parent; };
    // Repeated slashes, "." and a trailing slash are dropped, but ".." is kept as written; an
    // empty path becomes ".", and a bare name's parent is ".".
    const Case cases[] = {
        {"/home//user/./Docs/", "/home/user/Docs", "Docs", "/home/user"},
        {"/", "/", "", "/"},
        {"//", "/", "", "/"},
        {"a/../b", "a/../b", "b", "a/.."},
        {"rel", "rel", "rel", "."},
        {"", ".", "", "."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qm::normal_path(c.in), c.normal);
        EXPECT_EQ(qm::last_component(c.in), c.last);
        EXPECT_EQ(qm::parent_path(c.in), c.parent);
    }
    EXPECT_EQ(qm::join_path("/a", "x/y"), "/a/x/y");
    // An absolute second argument discards the first.
    EXPECT_EQ(qm::join_path("/a/", "/abs"), "/abs");
}

// A replaced file gets the new bytes whole, keeps its permissions, and the
// temporary it went through is gone; a failed rename keeps nothing either.
TEST(AtomicFile, ReplacesWholeAndLeavesNothingBeside) {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "qm-atomic-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so templ becomes the path of the created folder.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const std::string path = templ + "/out.json";
    std::ofstream(path) << "previous";
    // Mode 0640 is set so that the stat below shows the replaced file kept its permissions rather
    // than taking the temporary's.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    qm::write_text_file(path, "new text");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new text");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A folder at the target name makes the write fail, and the listing must then show only the
    // two names, so no temporary is left from either the successful or the failed call.
    fs::create_directory(templ + "/taken");
    EXPECT_THROW(qm::write_text_file(templ + "/taken", "x"), qm::SystemError);
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(templ)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.json", "taken"}));
    fs::remove_all(templ);
}

// A name the destination's file system refuses is said to be one; the same
// errors for an ordinary name, or other errors, keep the system's words.
TEST(CreateError, NamesRefusedByFatAndExfat) {
    const std::string refused = "the destination's file system does not allow this name";
    struct Case { const char *name; int err; std::string path; bool explained; };
    const Case cases[] = {
        {"question mark, EINVAL", EINVAL, "/media/usb/docs/what?.txt", true},
        {"colon, ENOENT from exFAT", ENOENT, "/media/usb/docs/.12:30.txt.quillmere-partial", true},
        {"control character", EINVAL, "/media/usb/a\x01" "b", true},
        {"ordinary name", ENOENT, "/media/usb/docs/plain.txt", false},
        {"colon only in a folder above", ENOENT, "/media/u:sb/plain.txt", false},
        {"other error", EACCES, "/media/usb/what?.txt", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qm::SystemError e = qm::create_error(c.err, c.path);
        const std::string text = e.what();
        EXPECT_EQ(e.err, c.err);
        // rfind with position 0 equal to 0 means the text starts with the path followed by ": ".
        EXPECT_EQ(text.rfind(c.path + ": ", 0), 0u) << text;
        EXPECT_EQ(text.find(refused) != std::string::npos, c.explained) << text;
        // When no explanation is added, the text must be exactly the path and strerror's words for
        // the error, with nothing else.
        if (!c.explained) {
            EXPECT_EQ(text, c.path + ": " + std::strerror(c.err));
        }
    }
}

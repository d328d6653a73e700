// SPDX-License-Identifier: GPL-3.0-or-later
// Report writers: the display and quoted forms of values, the HTML document
// byte for byte, the PDF read back with poppler's tools, and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "reports/generator.h"
#include "support/file_size_limit.h"
#include "support/process.h"

namespace fs = std::filesystem;
using qm::Record;

namespace {

// Reads the file in binary mode so its bytes come back untranslated; the tests compare the result
// byte for byte with expected text.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a tool from an argument list and returns its standard output.
std::string run_tool(const std::vector<std::string> &args) { return qm::test::run(args).out; }

// Non-empty lines of a text with leading and trailing blanks removed.
std::vector<std::string> text_lines(const std::string &text) {
    // Splits on both newline and form feed, because pdftotext ends each page with a form feed that
    // can sit in front of the next page's first line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The `<=` lets a final piece with no separator after it be read. When the text ends with a
    // separator, start becomes size + 1 and the loop stops. Empty text yields one empty piece,
    // which is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\n\f", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        auto first = line.find_first_not_of(' ');
        // Only spaces are trimmed, not tabs, and a piece made only of spaces is dropped. Example:
        // "  ab " has first = 2 and last = 3, so it keeps 3 - 2 + 1 = 2 characters, "ab".
        if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
        start = end + 1;
    }
    return lines;
}

// Concatenates n copies of s; zero or a negative n gives an empty string.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Gives each test its own fresh temporary folder, which TearDown removes with everything in it.
class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "qm-reports-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place with a unique name, so templ holds
        // the created path afterwards. A failure aborts the test before tmp_ is set.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        tmp_ = templ;
    }
    void TearDown() override { fs::remove_all(tmp_); }
    std::string tmp_;
};

// The design's ZIP archives example, plus a source holding a single quote.
Record archive(const std::string &source, const std::string &zip, int added) {
    // The expected display strings list these keys in this order, so the test relies on Record
    // keeping insertion order.
    return Record{{"source", source}, {"zip_path", zip}, {"files_added", added}, {"errors", Record::array()}};
}

}  // namespace

TEST(DisplayForm, Values) {
    struct Case {
        const char *name;
        Record value;
        std::string display;
    };
    const Case cases[] = {
        {"tiny real in exponent form", 1e-05, "1e-05"},
        {"huge real in exponent form", 1e16, "1e+16"},
        {"plain real", 0.5, "0.5"},
        {"whole real keeps its point", 2.0, "2.0"},
        {"negative whole number", -3, "-3"},
        {"big unsigned", std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
        {"true", true, "True"},
        {"false", false, "False"},
        {"null", nullptr, "None"},
        {"bare text keeps quotes and tabs", "it's \"x\"\t", "it's \"x\"\t"},
        {"bare undecodable byte shows as an escape", "a\xff" "b", "a\\udcffb"},
        {"empty list", Record::array(), "[]"},
        {"empty record", Record::object(), "{}"},
        {"single quote only: double quotes", Record::array({"it's"}), "[\"it's\"]"},
        {"double quote only", Record::array({"say \"hi\""}), "['say \"hi\"']"},
        {"both quotes: single, escaped", Record::array({"a'b\"c"}), "['a\\'b\"c']"},
        {"backslash, tab, newline, return", Record::array({"a\\b\tc\nd\re"}), "['a\\\\b\\tc\\nd\\re']"},
        {"other controls", Record::array({std::string("\x00\x1b\x7f", 3)}), "['\\x00\\x1b\\x7f']"},
        {"C1 control", Record::array({"\xc2\x85"}), "['\\x85']"},
        {"no-break space (Zs)", Record::array({"a\xc2\xa0" "b"}), "['a\\xa0b']"},
        {"ideographic space (Zs)", Record::array({"\xe3\x80\x80"}), "['\\u3000']"},
        {"zero width space (Cf)", Record::array({"\xe2\x80\x8b"}), "['\\u200b']"},
        {"line separator (Zl)", Record::array({"\xe2\x80\xa8"}), "['\\u2028']"},
        {"unassigned (Cn)", Record::array({"\xcd\xb8"}), "['\\u0378']"},
        {"private use (Co)", Record::array({"\xee\x80\x80"}), "['\\ue000']"},
        {"tag character above U+FFFF (Cf)", Record::array({"\xf3\xa0\x80\x81"}), "['\\U000e0001']"},
        {"printable letters and symbols unchanged", Record::array({"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}),
         "['caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80']"},
        {"undecodable bytes as lone surrogates", Record::array({"x\xff\xe2\x82"}), "['x\\udcff\\udce2\\udc82']"},
        {"mixed list", Record::array({1, 1e-05, true, nullptr, "s"}), "[1, 1e-05, True, None, 's']"},
        {"record keys quoted too", Record{{"it's", Record::array()}, {"k", Record::object()}},
         "{\"it's\": [], 'k': {}}"},
        {"archives example",
         Record::array({archive("/data/docs", "/mnt/backup/docs_20240501_140322.zip", 12)}),
         "[{'source': '/data/docs', 'zip_path': '/mnt/backup/docs_20240501_140322.zip', 'files_added': 12, "
         "'errors': []}]"},
        {"nested errors and a quoted source",
         Record::array({Record{{"source", "/data/it's"}, {"errors", Record::array({"/data/it's/a: Permission denied"})}}}),
         "[{'source': \"/data/it's\", 'errors': [\"/data/it's/a: Permission denied\"]}]"},
    };
    for (const auto &c : cases) {
        // Labels any failing expectation with the case's name, since the cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::display_form(c.value), c.display);
    }
    // quoted_form quotes even a bare top-level string, unlike display_form; numbers are unchanged.
    EXPECT_EQ(qm::quoted_form("plain"), "'plain'");
    EXPECT_EQ(qm::quoted_form(7), "7");
}

TEST(HtmlEscape, OrderAndCharacters) {
    // The ampersand of an existing "&lt;" is escaped again, which shows that & is handled before
    // the other characters. Single quotes become &#x27;.
    EXPECT_EQ(qm::html_escape("a&lt;<b>\"c'd"), "a&amp;lt;&lt;b&gt;&quot;c&#x27;d");
}

// The fixed start of every HTML report, up to the opening table. The rows for each key other than
// errors go between HTML_HEAD and HTML_MIDDLE, and the error items go between HTML_MIDDLE and
// HTML_TAIL.
const std::string HTML_HEAD =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>QuillMere Backup Report</title><style>"
    "body{font-family:system-ui;background:#111827;color:#e5e7eb;padding:2rem}table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #374151;padding:.65rem;text-align:left}th{width:28%;background:#1f2937}h1{color:#93c5fd}"
    "</style></head><body><h1><span style=\"color:#ffffff;\">Quill</span><span style=\"color:#d4af37;\">Mere</span> "
    "Backup Report</h1><table>";
const std::string HTML_MIDDLE = "</table><h2>Errors</h2><ul>";
const std::string HTML_TAIL = "</ul></body></html>";

TEST_F(Reports, HtmlDocumentByteForByte) {
    struct Case {
        const char *name;
        Record report;
        std::string rows, items;
    };
    // An empty or missing errors list gives the single item "<li>None</li>". Values go through
    // display_form before HTML escaping, and long values are written whole.
    const Case cases[] = {
        {"short report, no errors",
         Record{{"schema", "quillmere.report/1"}, {"mode", "incremental"}, {"cancelled", true}, {"files_copied", 0},
                {"errors", Record::array()}},
         "<tr><th>schema</th><td>quillmere.report/1</td></tr><tr><th>mode</th><td>incremental</td></tr>"
         "<tr><th>cancelled</th><td>True</td></tr><tr><th>files_copied</th><td>0</td></tr>",
         "<li>None</li>"},
        {"escaping in values and errors; errors row left out wherever it stands",
         Record{{"destination", "/mnt/<b>&\"x'"}, {"errors", Record::array({"/s/a<1>&b: Permission denied", "it's"})},
                {"archives", Record::array({archive("/data/it's", "/m/z.zip", 0)})}},
         "<tr><th>destination</th><td>/mnt/&lt;b&gt;&amp;&quot;x&#x27;</td></tr>"
         "<tr><th>archives</th><td>[{&#x27;source&#x27;: &quot;/data/it&#x27;s&quot;, &#x27;zip_path&#x27;: "
         "&#x27;/m/z.zip&#x27;, &#x27;files_added&#x27;: 0, &#x27;errors&#x27;: []}]</td></tr>",
         "<li>/s/a&lt;1&gt;&amp;b: Permission denied</li><li>it&#x27;s</li>"},
        {"missing errors, undecodable name, long value whole",
         Record{{"source", "/d/\xff.txt"}, {"destination", repeat("/deep", 40)}},
         "<tr><th>source</th><td>/d/\\udcff.txt</td></tr><tr><th>destination</th><td>" + repeat("/deep", 40) +
             "</td></tr>",
         "<li>None</li>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // GIVEN
        const std::string path = tmp_ + "/report.html";
        // Fills the target with 30000 bytes (6 × 5000) first, so the exact comparison proves that
        // the save replaces the file rather than writing over the start of the old content.
        std::ofstream(path) << repeat("stale ", 5000);
        // WHEN
        qm::save_html(c.report, path);
        // THEN
        EXPECT_EQ(read_file(path), HTML_HEAD + c.rows + HTML_MIDDLE + c.items + HTML_TAIL);
    }
}

TEST_F(Reports, JsonIsTheProgramsJsonText) {
    // GIVEN
    Record report{{"schema", "quillmere.report/1"}, {"mode", "zip"}, {"cancelled", false},
                  {"archives", Record::array()}, {"errors", Record::array({"caf\xc3\xa9"})}};
    // WHEN
    qm::save_json(report, tmp_ + "/r.json");
    // THEN
    const std::string text = read_file(tmp_ + "/r.json");
    // The JSON file must match the program's own JSON text exactly.
    EXPECT_EQ(text, qm::to_json_text(report));
    // JSON keeps the lowercase false, where the display form would show False.
    EXPECT_NE(text.find("\"cancelled\": false"), std::string::npos);
}

TEST_F(Reports, WritesIntoMissingFolderFail) {
    const Record report{{"schema", "quillmere.report/1"}, {"errors", Record::array()}};
    // The folder "missing" does not exist, so every write must fail.
    const std::string path = tmp_ + "/missing/report";
    // save_json and save_html share one signature, so a single loop checks that both raise
    // SystemError carrying ENOENT and its system message.
    for (auto save : {qm::save_json, qm::save_html}) {
        try {
            save(report, path);
            ADD_FAILURE() << "no error";
        } catch (const qm::SystemError &e) {
            EXPECT_EQ(e.err, ENOENT);
            EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
        }
    }
    try {
        // The PDF writer reports the same failure differently: an AppError whose message adds a
        // prefix and the target path.
        qm::save_pdf(report, path + ".pdf");
        ADD_FAILURE() << "no error";
    } catch (const qm::AppError &e) {
        EXPECT_EQ(std::string(e.what()), "PDF generation failed: " + path + ".pdf: No such file or directory");
    }
    // No failed attempt may create the missing folder.
    EXPECT_FALSE(fs::exists(tmp_ + "/missing"));
}

// A report that cannot be written whole (here: files may not grow past 64
// bytes) leaves the previous report as it was and nothing beside it.
TEST_F(Reports, FailedWriteKeepsThePreviousReport) {
    // A 4096-byte note makes every format larger than the 64-byte limit; the 16-byte previous
    // report fits within it.
    const Record report{{"schema", "quillmere.report/1"}, {"note", repeat("x", 4096)}, {"errors", Record::array()}};
    struct Case { const char *name; void (*save)(const Record &, const std::string &); };
    const Case cases[] = {{"report.html", qm::save_html}, {"report.json", qm::save_json}, {"report.pdf", qm::save_pdf}};
    std::vector<std::string> expected_names;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_ + "/" + c.name;
        std::ofstream(path, std::ios::binary) << "previous report\n";
        // Runs the save with file growth capped at 64 bytes and returns the error text it
        // produced.
        const std::string error = qm::test::failure_under_size_limit(64, [&] { c.save(report, path); });
        // The error must name the target path with the EFBIG message "File too large".
        EXPECT_NE(error.find(path + ": File too large"), std::string::npos) << error;
        EXPECT_EQ(read_file(path), "previous report\n");
        expected_names.push_back(c.name);
    }
    std::vector<std::string> names;
    // The folder must hold only the three previous reports, with nothing else left beside them.
    // The case order is already alphabetical, so expected_names needs no sorting.
    for (const auto &entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected_names);
}

// The PDF as poppler reads it back.
class PdfReport : public Reports {
protected:
    void save(const Record &report) {
        // Every save in a test reuses one path, overwriting the previous PDF.
        path_ = tmp_ + "/report.pdf";
        qm::save_pdf(report, path_);
    }
    std::vector<std::string> page_lines(int page) {
        const std::string n = std::to_string(page);
        // "-f n -l n" limits the extraction to one page, "-layout" keeps each drawn line on one
        // text line, and "-" sends the text to standard output.
        return text_lines(run_tool({"pdftotext", "-layout", "-f", n, "-l", n, path_, "-"}));
    }
    std::string info() { return run_tool({"pdfinfo", path_}); }
    std::string path_;
};

TEST_F(PdfReport, PagesFontsLinesAndCut) {
    // GIVEN: 4 named lines, then k01..k60: 64 lines in all, and errors last
    Record report{{"schema", "quillmere.report/1"},
                  {"cancelled", true},
                  {"destination", repeat("\xc3\xa9", 150)},
                  {"chars", "\xe2\x82\xac \xc5\x93 \xe2\x9c\x93 \xe6\xbc\xa2 \xff"}};
    // Keys k01 to k60 take values 10 to 600, for 64 lines in all after the four named keys.
    for (int i = 1; i <= 60; ++i) report[(i < 10 ? "k0" : "k") + std::to_string(i)] = i * 10;
    // Added last, and absent from the expected lines: the PDF leaves the errors out.
    report["errors"] = Record::array({"SHOULD NOT APPEAR"});
    std::vector<std::string> expected = {
        "schema: quillmere.report/1",
        "cancelled: True",
        "destination: " + repeat("\xc3\xa9", 97),  // 110 characters, 207 bytes
        // WinAnsi covers the euro sign and oe; the check mark and the ideograph
        // are drawn as "?", the undecodable byte as its escape
        "chars: \xe2\x82\xac \xc5\x93 ? ? \\udcff",
    };
    for (int i = 1; i <= 60; ++i) expected.push_back((i < 10 ? "k0" : "k") + std::to_string(i) + ": " + std::to_string(i * 10));

    // WHEN
    save(report);

    // THEN
    const std::string pdfinfo = info();
    EXPECT_TRUE(std::regex_search(pdfinfo, std::regex("Pages: +2\n"))) << pdfinfo;
    // 612 x 792 points is US Letter.
    EXPECT_TRUE(std::regex_search(pdfinfo, std::regex("Page size: +612 x 792 pts"))) << pdfinfo;

    const std::string fonts = run_tool({"pdffonts", path_});
    // Both fonts must be the standard Type 1 Helvetica faces with WinAnsi encoding and "no" in the
    // embedded column.
    EXPECT_TRUE(std::regex_search(fonts, std::regex("\nHelvetica +Type 1 +WinAnsi +no "))) << fonts;
    EXPECT_TRUE(std::regex_search(fonts, std::regex("\nHelvetica-Bold +Type 1 +WinAnsi +no "))) << fonts;

    std::vector<std::string> page1 = page_lines(1), page2 = page_lines(2);
    std::vector<std::string> want1 = {"QuillMere Backup Report"};
    // Page 1 holds the title and the first 48 lines; page 2 holds the remaining 16.
    want1.insert(want1.end(), expected.begin(), expected.begin() + 48);
    EXPECT_EQ(page1, want1);
    EXPECT_EQ(page2, std::vector<std::string>(expected.begin() + 48, expected.end()));
}

TEST_F(PdfReport, LinePositions) {
    // GIVEN: one line more than the first page holds
    Record report = Record::object();
    for (int i = 0; i < 49; ++i) report["line" + std::to_string(i)] = i;
    // WHEN
    save(report);
    // THEN: lines 14 points apart, starting at x = 50; the second page starts
    // 28 points higher than the first (baseline 750 against 722)
    const std::string html = run_tool({"pdftotext", "-bbox", path_, "-"});
    // Captures a word's left edge, its top and its text from the -bbox output, where y is measured
    // downward from the top of the page.
    std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
    std::vector<double> y;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it) {
        const std::string text = (*it)[3];
        // Only the "lineN:" words and the title word are checked, since the values on each line
        // start further right.
        if (text.rfind("line", 0) != 0 && text != "QuillMere") continue;
        EXPECT_DOUBLE_EQ(std::stod((*it)[1]), 50.0) << text;
        // Only the line words give y values; the title is checked only for its x position.
        if (text != "QuillMere") y.push_back(std::stod((*it)[2]));
    }
    ASSERT_EQ(y.size(), 49u);
    // poppler puts a word's top at the baseline less Helvetica's ascent (0.718 em)
    EXPECT_NEAR(792.0 - y[0] - 0.718 * 9, 722.0, 1e-3);
    // The 48 lines of page 1 are 14 points apart.
    for (std::size_t i = 1; i < 48; ++i) EXPECT_NEAR(y[i] - y[i - 1], 14.0, 1e-3);
    EXPECT_NEAR(y[0] - y[48], 28.0, 1e-3);
}

TEST_F(PdfReport, PageCount) {
    struct Case {
        int lines;
        int pages;
    };
    // 48 lines fill the first page exactly and start no empty one; later
    // pages hold 50 each.
    const Case cases[] = {{0, 1}, {4, 1}, {48, 1}, {49, 2}, {98, 2}, {99, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        Record report = Record::object();
        for (int i = 0; i < c.lines; ++i) report["line" + std::to_string(i)] = i;
        // An errors entry is present in every case yet changes no count, since the PDF does not
        // draw it.
        report["errors"] = Record::array({"e"});
        save(report);
        EXPECT_TRUE(std::regex_search(info(), std::regex("Pages: +" + std::to_string(c.pages) + "\n")));
        // With zero lines no last line exists to check.
        if (c.lines > 0) {
            const std::string last = "line" + std::to_string(c.lines - 1) + ": " + std::to_string(c.lines - 1);
            // The last line must land on the last page, which shows that no empty page follows it.
            EXPECT_EQ(page_lines(c.pages).back(), last);
        }
    }
}

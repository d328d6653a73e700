// SPDX-License-Identifier: GPL-3.0-or-later
// The three report files. JSON and HTML go straight to disk and let the
// filesystem's error through; the PDF is built in memory with libharu and
// only then written, so a failed build never touches an existing file.
#include "reports/generator.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <hpdf.h>

#include "common/errors.h"
#include "common/json_text.h"
#include "reports/unicode_text.h"

namespace qm {

namespace {

std::string html_document(const Record &report) {
    static const Record no_entries = Record::object();
    const Record &entries = report.is_object() ? report : no_entries;
    std::string out =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>QuillMere Backup Report</title><style>"
        "body{font-family:system-ui;background:#111827;color:#e5e7eb;padding:2rem}table{border-collapse:collapse;"
        "width:100%}th,td{border:1px solid #374151;padding:.65rem;text-align:left}th{width:28%;background:#1f2937}"
        "h1{color:#93c5fd}"
        "</style></head><body><h1><span style=\"color:#ffffff;\">Quill</span><span style=\"color:#d4af37;\">Mere"
        "</span> Backup Report</h1><table>";
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it.key() == "errors") continue;
        out += "<tr><th>" + html_escape(display_form(Record(it.key()))) + "</th><td>" +
               html_escape(display_form(it.value())) + "</td></tr>";
    }
    out += "</table><h2>Errors</h2><ul>";
    const auto errors = entries.find("errors");
    bool any = false;
    if (errors != entries.end() && errors->is_array()) {
        for (const auto &e : *errors) {
            out += "<li>" + html_escape(display_form(e)) + "</li>";
            any = true;
        }
    } else if (errors != entries.end() && !errors->is_null()) {
        // Not a list: still shown rather than lost.
        out += "<li>" + html_escape(display_form(*errors)) + "</li>";
        any = true;
    }
    if (!any) out += "<li>None</li>";
    out += "</ul></body></html>";
    return out;
}

// ---- PDF ----

constexpr HPDF_REAL PAGE_WIDTH = 612;
constexpr HPDF_REAL PAGE_HEIGHT = 792;
constexpr HPDF_REAL LEFT = 50;
constexpr HPDF_REAL TOP = 750;
constexpr HPDF_REAL FIRST_LINE = 722;
constexpr HPDF_REAL LINE_STEP = 14;
constexpr HPDF_REAL BOTTOM = 60;
constexpr std::size_t LINE_CHARS = 110;

[[noreturn]] void pdf_failed(const std::string &message) {
    throw AppError("PDF generation failed: " + message);
}

// libharu reports errors through a C callback; it only notes the first one,
// and every call is checked afterwards (no exception crosses the C library).
struct PdfError {
    HPDF_STATUS code = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void note_error(HPDF_STATUS code, HPDF_STATUS detail, void *user) {
    auto *err = static_cast<PdfError *>(user);
    if (err->code == HPDF_OK) {
        err->code = code;
        err->detail = detail;
    }
}

class PdfWriter {
public:
    PdfWriter() : doc_(HPDF_New(note_error, &error_), HPDF_Free) {
        if (!doc_) pdf_failed("cannot create a PDF document (out of memory)");
        check(HPDF_SetCompressionMode(doc_.get(), HPDF_COMP_ALL));
        regular_ = checked(HPDF_GetFont(doc_.get(), "Helvetica", "WinAnsiEncoding"));
        bold_ = checked(HPDF_GetFont(doc_.get(), "Helvetica-Bold", "WinAnsiEncoding"));
    }

    // Starts a page with the text state open, in the given font.
    void new_page(HPDF_Font font, HPDF_REAL size) {
        finish_page();
        page_ = checked(HPDF_AddPage(doc_.get()));
        check(HPDF_Page_SetWidth(page_, PAGE_WIDTH));
        check(HPDF_Page_SetHeight(page_, PAGE_HEIGHT));
        check(HPDF_Page_BeginText(page_));
        set_font(font, size);
    }
    void set_font(HPDF_Font font, HPDF_REAL size) { check(HPDF_Page_SetFontAndSize(page_, font, size)); }
    void text(HPDF_REAL x, HPDF_REAL y, const std::string &winansi) {
        check(HPDF_Page_TextOut(page_, x, y, winansi.c_str()));
    }
    void finish_page() {
        if (page_) check(HPDF_Page_EndText(page_));
        page_ = nullptr;
    }
    bool has_page() const { return page_ != nullptr; }

    std::string bytes() {
        finish_page();
        check(HPDF_SaveToStream(doc_.get()));
        HPDF_UINT32 size = HPDF_GetStreamSize(doc_.get());
        check(HPDF_OK);
        std::string out(size, '\0');
        HPDF_UINT32 read = size;
        HPDF_STATUS st = HPDF_ReadFromStream(doc_.get(), reinterpret_cast<HPDF_BYTE *>(out.data()), &read);
        // Reaching the end of the stream is reported as a status, not a failure.
        if (error_.code == HPDF_STREAM_EOF) error_ = {};
        if (st != HPDF_STREAM_EOF) check(st);
        if (read != size) pdf_failed("the document could not be read back from memory");
        return out;
    }

    HPDF_Font regular() const { return regular_; }
    HPDF_Font bold() const { return bold_; }

private:
    void check(HPDF_STATUS status) {
        if (status == HPDF_OK && error_.code == HPDF_OK) return;
        HPDF_STATUS code = error_.code != HPDF_OK ? error_.code : status;
        char text[64];
        std::snprintf(text, sizeof text, "PDF library error 0x%04X (detail %u)", static_cast<unsigned>(code),
                      static_cast<unsigned>(error_.detail));
        pdf_failed(text);
    }
    template <typename T> T checked(T handle) {
        check(handle ? HPDF_OK : HPDF_FAILD_TO_ALLOC_MEM);
        return handle;
    }

    PdfError error_;
    std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, void (*)(HPDF_Doc)> doc_;
    HPDF_Font regular_ = nullptr;
    HPDF_Font bold_ = nullptr;
    HPDF_Page page_ = nullptr;
};

// The first 110 characters of the line, as WinAnsi bytes for the standard
// fonts; characters they cannot draw become "?".
std::string pdf_line(const std::string &line) {
    std::string out;
    for (char32_t cp : decode_utf8_escaped(line)) {
        if (out.size() == LINE_CHARS) break;
        out += to_winansi(cp);
    }
    return out;
}

}  // namespace

void save_json(const Record &report, const std::string &path) { write_json_file(path, report); }

void save_html(const Record &report, const std::string &path) { write_text_file(path, html_document(report)); }

void save_pdf(const Record &report, const std::string &path) {
    static const Record no_entries = Record::object();
    const Record &entries = report.is_object() ? report : no_entries;
    std::string bytes;
    try {
        PdfWriter pdf;
        pdf.new_page(pdf.bold(), 16);
        pdf.text(LEFT, TOP, "QuillMere Backup Report");
        pdf.set_font(pdf.regular(), 9);
        HPDF_REAL y = FIRST_LINE;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it.key() == "errors") continue;
            // A page is only started for a line that goes on it, so a report
            // that exactly fills a page gets no empty page after it.
            if (!pdf.has_page()) pdf.new_page(pdf.regular(), 9);
            pdf.text(LEFT, y, pdf_line(display_form(Record(it.key())) + ": " + display_form(it.value())));
            y -= LINE_STEP;
            if (y < BOTTOM) {
                pdf.finish_page();
                y = TOP;
            }
        }
        bytes = pdf.bytes();
    } catch (const AppError &) {
        throw;
    } catch (const std::exception &e) {
        pdf_failed(e.what());
    }
    try {
        write_text_file(path, bytes);
    } catch (const std::exception &e) {
        pdf_failed(e.what());
    }
}

}  // namespace qm

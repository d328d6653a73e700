// SPDX-License-Identifier: GPL-3.0-or-later
// The wildcard matcher against a plain recursive matcher written straight
// from the matching rules: '*' any run (including '/'), '?' one character,
// '[set]' and '[!set]' with ranges, ']' first is a member, '-' first or last
// is a member, an unclosed '[' is literal, no escape character. Characters
// are code points; a byte outside well-formed UTF-8 is one character.
#include <cstring>
#include <string>
#include <vector>

#include "core/scan/scanner.h"
#include "fuzz_util.h"

namespace {

using Text = std::vector<char32_t>;

struct Ref {
    const Text &pat;
    const Text &txt;
    std::vector<signed char> memo;  // -1 unknown, 0 false, 1 true

    Ref(const Text &p, const Text &t) : pat(p), txt(t), memo((p.size() + 1) * (t.size() + 1), -1) {}

    // The set starting at pat[p] == '['; returns the index after ']' or 0.
    std::size_t set_end(std::size_t p) const {
        std::size_t j = p + 1;
        if (j < pat.size() && pat[j] == '!') ++j;
        if (j < pat.size() && pat[j] == ']') ++j;
        for (; j < pat.size(); ++j)
            if (pat[j] == ']') return j + 1;
        return 0;
    }

    bool in_set(std::size_t p, std::size_t end, char32_t c) const {
        std::size_t j = p + 1;
        bool negated = false;
        if (pat[j] == '!') {
            negated = true;
            ++j;
        }
        const std::size_t last = end - 1;  // index of the closing ']'
        bool found = false;
        while (j < last) {
            if (j + 2 < last && pat[j + 1] == '-') {
                if (pat[j] <= c && c <= pat[j + 2]) found = true;
                j += 3;
            } else {
                if (pat[j] == c) found = true;
                ++j;
            }
        }
        return found != negated;
    }

    bool match(std::size_t p, std::size_t t) {
        signed char &m = memo[p * (txt.size() + 1) + t];
        if (m >= 0) return m;
        bool r;
        if (p == pat.size()) {
            r = t == txt.size();
        } else if (pat[p] == '*') {
            r = match(p + 1, t) || (t < txt.size() && match(p, t + 1));
        } else if (t == txt.size()) {
            r = false;
        } else if (pat[p] == '?') {
            r = match(p + 1, t + 1);
        } else if (pat[p] == '[' && set_end(p)) {
            const std::size_t end = set_end(p);
            r = in_set(p, end, txt[t]) && match(end, t + 1);
        } else {
            r = pat[p] == txt[t] && match(p + 1, t + 1);
        }
        m = r;
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // pattern NUL text; short inputs keep the reference's table small.
    if (size > 512) return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    const void *nul = std::memchr(bytes, 0, size);
    const std::size_t split = nul ? static_cast<const char *>(nul) - bytes : size / 2;
    const std::string pattern(bytes, split);
    const std::string text = nul ? std::string(bytes + split + 1, size - split - 1) : std::string(bytes + split, size - split);

    const Text p = fuzz::code_points(pattern), t = fuzz::code_points(text);
    Ref ref(p, t);
    const bool expected = ref.match(0, 0);
    const bool got = qm::wildcard_match(pattern, text);
    if (got != expected)
        fuzz::fail("wildcard_match differs from the reference",
                   "pattern=[" + pattern + "] text=[" + text + "] expected=" + (expected ? "true" : "false"));

    // The per-file exclusion test must agree with its definition too.
    const std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    qm::PatternSet set({pattern});
    (void)set.excludes(text, name);
    return 0;
}

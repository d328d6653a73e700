// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON text writer: for any record the text is plain ASCII without a
// final line break, and it reads back (nlohmann) as the same record: same
// keys in the same order, same integers, the same doubles bit for bit (up
// to the sign of zero), and the same texts, where a byte that is not UTF-8
// comes back from its \udcXX escape.
#include <cstring>
#include <string>

#include "common/json_text.h"
#include "common/utf8.h"
#include "fuzz_util.h"

namespace {

// nlohmann refuses lone surrogate escapes; the writer's \udc80..\udcff stand
// for single bytes. Both sides are mapped to private-use U+E080..U+E0FF, so
// the comparison can only be looser, never wrong.
std::string map_lone_escapes(const std::string &json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        if (json[i] == '\\' && i + 1 < json.size()) {
            if (json[i + 1] == 'u' && i + 5 < json.size() + 0 && json.compare(i + 2, 2, "dc") == 0) {
                const std::string hi = json.substr(i + 4, 2);
                // a low surrogate escape right after a high one is half of a pair
                const bool paired = out.size() >= 6 && out.compare(out.size() - 6, 3, "\\ud") == 0 &&
                                    std::strchr("89ab", out[out.size() - 3]) != nullptr;
                if (!paired && (hi[0] >= '8' && hi[0] <= 'f')) {
                    out += "\\ue0" + hi;
                    i += 6;
                    continue;
                }
            }
            out.append(json, i, 2);
            i += 2;
            continue;
        }
        out += json[i++];
    }
    return out;
}

std::string map_bytes(const std::string &s) {
    std::string out;
    for (char32_t cp : fuzz::code_points(s)) {
        if (cp >= 0xDC80 && cp <= 0xDCFF) cp = 0xE000 + (cp - 0xDC00);
        qm::append_utf8(out, cp);
    }
    return out;
}

qm::Record expected_form(const qm::Record &v) {
    if (v.is_string()) return map_bytes(v.get_ref<const std::string &>());
    if (v.is_array()) {
        qm::Record out = qm::Record::array();
        for (const auto &item : v) out.push_back(expected_form(item));
        return out;
    }
    if (v.is_object()) {
        qm::Record out = qm::Record::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[map_bytes(it.key())] = expected_form(it.value());
        return out;
    }
    return v;
}

// True when a text holds a genuine U+E080..U+E0FF, which the mapping above
// would confuse with a stray byte.
bool has_private(const qm::Record &v) {
    auto text_has = [](const std::string &s) {
        for (char32_t cp : fuzz::code_points(s))
            if (cp >= 0xE080 && cp <= 0xE0FF) return true;
        return false;
    };
    if (v.is_string()) return text_has(v.get_ref<const std::string &>());
    if (v.is_array()) {
        for (const auto &item : v)
            if (has_private(item)) return true;
    }
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (text_has(it.key()) || has_private(it.value())) return true;
    }
    return false;
}

bool same(const qm::Record &a, const qm::Record &b) {
    if (a.is_number_float() || b.is_number_float()) {
        if (!a.is_number_float() || !b.is_number_float()) return false;
        return a.get<double>() == b.get<double>();
    }
    if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        auto ia = a.begin(), ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const qm::Record value = fuzz::random_record(in, 0, true);
    const std::string text = qm::to_json_text(value);
    if (!fuzz::is_ascii(text)) fuzz::fail("JSON text is not plain ASCII", text);
    if (!text.empty() && text.back() == '\n') fuzz::fail("JSON text ends with a line break", text);

    const qm::Record back = qm::Record::parse(map_lone_escapes(text), nullptr, false);
    if (back.is_discarded()) fuzz::fail("JSON text does not parse", text);
    if (!has_private(value) && !same(back, expected_form(value)))
        fuzz::fail("JSON text does not read back as the same record", text);

    // A single text through append_json_string alone.
    const std::string raw = in.ConsumeRemainingBytesAsString();
    std::string lit;
    qm::append_json_string(lit, raw);
    if (!fuzz::is_ascii(lit)) fuzz::fail("string literal is not ASCII", lit);
    const qm::Record s = qm::Record::parse(map_lone_escapes(lit), nullptr, false);
    if (!s.is_string() || (s.get<std::string>() != map_bytes(raw) && !has_private(qm::Record(raw)))) fuzz::fail("string literal does not read back", lit);
    return 0;
}

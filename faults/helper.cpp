// SPDX-License-Identifier: GPL-3.0-or-later
// Helper of the fault battery.
//   qm-faults gen DIR COUNT MAX_BYTES SEED
//       a seeded "mixed" tree: COUNT files, sizes log-uniform from 0 to
//       MAX_BYTES, in folders up to four levels deep
//   qm-faults check SRC DEST_BASE REPORT|- [--allow-missing] [--allow-partial]
//                   [--skip REL]... [--errors-only-for REL]...
//       every regular file under SRC (as the scanner sees it) must stand at
//       DEST_BASE/{name of SRC}/{rel} byte-identical, or be named in the
//       report's errors; nothing at a final name may differ from its source;
//       no ".quillmere-partial" name may be left anywhere under DEST_BASE.
//       Prints one line of figures; exit 1 when a check fails.
//   qm-faults field REPORT KEY      prints a top-level value of a report
//   qm-faults errors REPORT         prints the report's errors, one per line
//   qm-faults label-check FILE TEXT  the JSON array FILE holds TEXT as a label
// Reports are the program's JSON text; a byte that is not UTF-8 is written
// there as \udcXX, which is read back here as that byte.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "qm-faults: %s\n", what.c_str());
    std::exit(2);
}

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void make_dirs(const std::string &path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string cur = path.substr(0, i);
            if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + cur + ": " + std::strerror(errno));
        }
    }
}

int gen(const std::string &dir, long count, double max_bytes, std::uint64_t seed) {
    Rng rng{seed * 2654435761u + 1};
    std::vector<std::string> folders{""};
    for (int i = 0; i < count / 12 + 1; ++i) {
        const std::string &parent = folders[rng.next() % folders.size()];
        if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
        folders.push_back(parent + "d" + std::to_string(i) + "/");
    }
    std::vector<char> buf;
    for (long i = 0; i < count; ++i) {
        const std::string folder = dir + "/" + folders[rng.next() % folders.size()];
        make_dirs(folder);
        // log-uniform over 1 .. max+1, minus one: empty files happen too
        const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
        const auto size = static_cast<std::size_t>(std::exp(u * std::log(max_bytes + 1)) - 1);
        buf.resize(size);
        for (std::size_t k = 0; k < size; k += 8) {
            const std::uint64_t r = rng.next();
            std::memcpy(buf.data() + k, &r, std::min<std::size_t>(8, size - k));
        }
        const std::string path = folder + "f" + std::to_string(i) + ".bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("create " + path);
        if (size && ::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) die("write " + path);
        ::close(fd);
    }
    return 0;
}

// Lone \udcXX escapes become the private code points U+10FF80.. first (which
// the battery's own names never use), then single bytes again after parsing.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

json parse_report(const std::string &path) {
    const std::string raw = read_text(path);
    std::string text;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            if (raw[i + 1] == 'u' && raw.compare(i + 2, 2, "dc") == 0 && i + 6 <= raw.size()) {
                const bool paired = text.size() >= 6 && text.compare(text.size() - 6, 3, "\\ud") == 0 &&
                                    std::strchr("89ab", text[text.size() - 3]);
                if (!paired) {
                    text += "\\udbff\\udf" + raw.substr(i + 4, 2);  // U+10FFxx
                    i += 6;
                    continue;
                }
            }
            text.append(raw, i, 2);
            i += 2;
        } else {
            text += raw[i++];
        }
    }
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) die("not JSON: " + path);
    return doc;
}

std::string unsmuggle(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        if (b(i) == 0xF4 && i + 3 < s.size()) {
            const char32_t cp = ((b(i) & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                                (b(i + 3) & 0x3Fu);
            if (cp >= 0x10FF80 && cp <= 0x10FFFF) {
                out += static_cast<char>(cp & 0xFF);
                i += 4;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::vector<std::string> report_errors(const json &doc) {
    std::vector<std::string> out;
    if (doc.contains("errors") && doc["errors"].is_array())
        for (const auto &e : doc["errors"]) out.push_back(unsmuggle(e.get<std::string>()));
    return out;
}

bool same_content(const std::string &a, const std::string &b, bool &exists) {
    exists = false;
    const int fa = ::open(a.c_str(), O_RDONLY | O_NONBLOCK), fb = ::open(b.c_str(), O_RDONLY | O_NONBLOCK);
    if (fb >= 0) exists = true;
    bool same = fa >= 0 && fb >= 0;
    static std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        const ssize_t na = ::read(fa, ba.data(), ba.size());
        ssize_t nb = 0;
        while (nb < na) {  // read as much from b as came from a
            const ssize_t k = ::read(fb, bb.data() + nb, static_cast<std::size_t>(na - nb));
            if (k <= 0) break;
            nb += k;
        }
        if (na < 0 || nb != na || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) same = false;
        if (na == 0) {
            char c;
            if (::read(fb, &c, 1) != 0) same = false;
            break;
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

// Regular files (links to files count, links to folders are not entered).
void walk(const std::string &root, const std::string &rel, std::vector<std::string> &files) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat lst, st;
        if (::lstat((root + "/" + r).c_str(), &lst) != 0) continue;
        if (S_ISDIR(lst.st_mode)) {
            subdirs.push_back(r);
        } else if (::stat((root + "/" + r).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files.push_back(r);
        }
    }
    ::closedir(d);
    for (const auto &s : subdirs) walk(root, s, files);
}

void find_partials(const std::string &dir, std::vector<std::string> &found) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string p = dir + "/" + name;
        if (name.find(".quillmere-partial") != std::string::npos) found.push_back(p);
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) find_partials(p, found);
    }
    ::closedir(d);
}

std::string last_name(const std::string &p) {
    const auto k = p.find_last_of('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

int check(int argc, char **argv) {
    if (argc < 5) die("check SRC DEST_BASE REPORT|- [options]");
    const std::string src = argv[2], dest = argv[3], report = argv[4];
    bool allow_missing = false, allow_partial = false;
    std::set<std::string> skip;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--allow-missing") allow_missing = true;
        else if (a == "--allow-partial") allow_partial = true;
        else if (a == "--skip" && i + 1 < argc) skip.insert(argv[++i]);
        else die("unknown option " + a);
    }
    std::vector<std::string> errors;
    if (report != "-") errors = report_errors(parse_report(report));

    std::vector<std::string> files;
    walk(src, "", files);
    const std::string base = dest + "/" + last_name(src);
    long ok = 0, errored = 0, lost = 0, torn = 0, missing = 0, skipped = 0;
    std::vector<std::string> problems;
    for (const auto &rel : files) {
        const std::string from = src + "/" + rel, to = base + "/" + rel;
        if (skip.count(rel)) {
            ++skipped;
            continue;
        }
        bool exists;
        if (same_content(from, to, exists)) {
            ++ok;
            continue;
        }
        bool named = false;
        for (const auto &e : errors) named = named || e.rfind(from + ": ", 0) == 0;
        if (exists && !named) {
            ++torn;
            problems.push_back("differs at final name: " + to);
        } else if (named) {
            ++errored;
        } else if (allow_missing) {
            ++missing;
        } else {
            ++lost;
            problems.push_back("lost: " + from);
        }
    }
    std::vector<std::string> partials;
    find_partials(dest, partials);
    if (!allow_partial)
        for (const auto &p : partials) problems.push_back("partial left: " + p);
    std::printf("files=%zu identical=%ld errors=%ld not_yet=%ld skipped=%ld lost=%ld torn=%ld partial=%zu\n",
                files.size(), ok, errored, missing, skipped, lost, torn, partials.size());
    for (std::size_t i = 0; i < problems.size() && i < 20; ++i) std::printf("  %s\n", problems[i].c_str());
    const bool bad = lost || torn || (!allow_partial && !partials.empty());
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) die("usage: gen | check | field | errors | label-check");
    const std::string cmd = argv[1];
    if (cmd == "gen" && argc == 6) return gen(argv[2], std::atol(argv[3]), std::atof(argv[4]), std::strtoull(argv[5], nullptr, 10));
    if (cmd == "check") return check(argc, argv);
    if (cmd == "field" && argc == 4) {
        const json doc = parse_report(argv[2]);
        if (!doc.contains(argv[3])) return 1;
        const json &v = doc[argv[3]];
        std::printf("%s\n", v.is_string() ? unsmuggle(v.get<std::string>()).c_str() : v.dump().c_str());
        return 0;
    }
    if (cmd == "errors" && argc == 3) {
        for (const auto &e : report_errors(parse_report(argv[2]))) std::printf("%s\n", e.c_str());
        return 0;
    }
    if (cmd == "label-check" && argc == 4) {
        const json doc = parse_report(argv[2]);
        for (const auto &d : doc)
            if (d.contains("label") && unsmuggle(d["label"].get<std::string>()) == argv[3]) return 0;
        return 1;
    }
    die("bad arguments");
}

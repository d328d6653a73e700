// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/scan/scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/partial_file.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace qm {

namespace {

// A bracket set starting at pattern[p] == '['. Returns false when no closing
// ']' follows, in which case the '[' is an ordinary character.
struct CharSet {
    // The raw bytes between the brackets, still UTF-8. Characters are decoded only when a member
    // is tested.
    std::string_view members;
    bool negated = false;
    std::size_t end = 0;  // pattern offset just past the closing ']'

    // Walks the members one UTF-8 character at a time. A '-' between two characters makes a range,
    // while a '-' first or last is a member itself. For "a-c-", 'b' falls in the range and '-'
    // matches the trailing dash.
    bool contains(char32_t c) const {
        std::size_t i = 0;
        while (i < members.size()) {
            Utf8Char first = utf8_char_at(members, i);
            std::size_t after = i + first.len;
            if (after < members.size() && members[after] == '-' && after + 1 < members.size()) {
                Utf8Char last = utf8_char_at(members, after + 1);
                if (first.cp <= c && c <= last.cp) return true;
                i = after + 1 + last.len;
            } else {
                if (first.cp == c) return true;
                i = after;
            }
        }
        return false;
    }
};

bool parse_set(std::string_view pattern, std::size_t p, CharSet &set) {
    // A '!' right after '[' negates the set. A ']' directly after the opening (or after "[!") is a
    // member rather than the close, so for "[]x]" the members are "]x" and end is 4.
    std::size_t j = p + 1;
    set.negated = j < pattern.size() && pattern[j] == '!';
    if (set.negated) ++j;
    const std::size_t start = j;
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') ++j;
    if (j >= pattern.size()) return false;
    set.members = pattern.substr(start, j - start);
    set.end = j + 1;
    return true;
}

// Code points treated as space when trimming patterns: ASCII 9 to 13 and 28 to 32, plus the wider
// Unicode spaces listed.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim(std::string_view s) {
    // first and last are byte offsets: first is the start of the first non-space character, last
    // is just past the last one. A text made only of spaces returns empty.
    std::size_t first = s.size(), last = 0, i = 0;
    while (i < s.size()) {
        Utf8Char c = utf8_char_at(s, i);
        if (!is_space(c.cp)) {
            if (first == s.size()) first = i;
            last = i + c.len;
        }
        i += c.len;
    }
    if (first == s.size()) return {};
    return std::string(s.substr(first, last - first));
}

std::string without_globstar_slash(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, 3, "**/") == 0) {
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Entry vanished, or a dangling or looping link: skipped, not an error.
bool benign_stat_error(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

// The longest run of plain characters in a pattern. Plain characters match
// only themselves, so a text without this run cannot match: a cheap test
// that spares most full matches.
std::string longest_literal(std::string_view pattern) {
    // For "a[0-9]bc*" the runs are "a" and "bc", so "bc" is returned; an unclosed '[' counts as
    // plain and stays in its run. A pattern made only of wildcards gives an empty literal, which
    // the callers treat as found in every text.
    std::string_view best, run;
    std::size_t p = 0, run_start = 0;
    auto close_run = [&](std::size_t end) {
        run = pattern.substr(run_start, end - run_start);
        if (run.size() > best.size()) best = run;
    };
    while (p < pattern.size()) {
        CharSet set;
        const char c = pattern[p];
        if (c == '*' || c == '?') {
            close_run(p);
            run_start = ++p;
        } else if (c == '[' && parse_set(pattern, p, set)) {
            close_run(p);
            run_start = p = set.end;
        } else {
            ++p;
        }
    }
    close_run(p);
    return std::string(best);
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_partial_name(std::string_view name) {
    // Only a hidden name counts, and it needs at least one character between the dot and one of
    // the two partial suffixes. A name that is just the dot plus a suffix does not count.
    if (name.empty() || name[0] != '.') return false;
    for (std::string_view tail : {PARTIAL_SUFFIX, PARTIAL_ZIP_SUFFIX})
        if (name.size() > 1 + tail.size() && ends_with(name, tail)) return true;
    return false;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // The whole text must match. '*' matches any run, '/' included, while '?' and set members each
    // take one UTF-8 character. On a mismatch only the latest star is widened, one character at a
    // time, and matching resumes from just after it.
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0, t = 0;
    std::size_t star_p = none, star_t = 0;
    while (true) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                while (p < pattern.size() && pattern[p] == '*') ++p;
                // Repeated stars act as one. These positions are where a retry restarts the
                // pattern and the text.
                star_p = p;
                star_t = t;
                continue;
            }
            if (t < text.size()) {
                const Utf8Char tc = utf8_char_at(text, t);
                CharSet set;
                if (c == '?') {
                    ++p;
                    t += tc.len;
                    continue;
                }
                if (c == '[' && parse_set(pattern, p, set)) {
                    // A hit needs membership to differ from negation: a plain set needs the
                    // character to be a member, a "[!...]" set needs it not to be.
                    if (set.contains(tc.cp) != set.negated) {
                        p = set.end;
                        t += tc.len;
                        continue;
                    }
                } else {
                    // Ordinary characters, including a '[' with no closing ']', compare by code
                    // point.
                    const Utf8Char pc = utf8_char_at(pattern, p);
                    if (pc.cp == tc.cp) {
                        p += pc.len;
                        t += tc.len;
                        continue;
                    }
                }
            }
        } else if (t == text.size()) {
            // Pattern and text ending together is a match. An ended pattern with text left over
            // falls through to the retry below.
            return true;
        }
        // Mismatch: let the last '*' swallow one more character and retry.
        if (star_p == none || star_t >= text.size()) return false;
        star_t += utf8_char_at(text, star_t).len;
        t = star_t;
        p = star_p;
    }
}

PatternSet::PatternSet(const std::vector<std::string> &patterns) {
    for (const auto &raw : patterns) {
        // Blank and space-only patterns are dropped. Each kept pattern stores its trimmed and
        // reduced forms, together with the literal of each.
        std::string trimmed = trim(raw);
        if (trimmed.empty()) continue;
        std::string reduced = without_globstar_slash(trimmed);
        std::string literal = longest_literal(trimmed);
        std::string reduced_literal = longest_literal(reduced);
        patterns_.push_back({std::move(trimmed), std::move(reduced), std::move(literal), std::move(reduced_literal)});
    }
}

bool PatternSet::excludes(std::string_view rel, std::string_view name) const {
    std::string slash_rel;
    slash_rel.reserve(rel.size() + 1);
    slash_rel += '/';
    slash_rel.append(rel);
    return excludes_anchored(slash_rel, name);
}

bool PatternSet::excludes_anchored(std::string_view slash_rel, std::string_view name) const {
    const std::string_view rel = slash_rel.substr(1);
    auto has = [](std::string_view text, const std::string &literal) {
        return literal.empty() || text.find(literal) != std::string_view::npos;
    };
    for (const auto &p : patterns_) {
        // name and rel lie inside slash_rel: no run there, no match anywhere.
        if (has(slash_rel, p.literal)) {
            // Tried against the relative path, then the slash-led path, then the bare name. The
            // name is matched only when it contains the literal.
            if (wildcard_match(p.trimmed, rel) || wildcard_match(p.trimmed, slash_rel) ||
                (has(name, p.literal) && wildcard_match(p.trimmed, name)))
                return true;
        }
        if (p.reduced.size() != p.trimmed.size() && has(rel, p.reduced_literal) && wildcard_match(p.reduced, rel))
            return true;
    }
    return false;
}

bool is_excluded(std::string_view path, std::string_view source_root, const std::vector<std::string> &patterns) {
    // A path outside the root keeps its whole normalised text as rel, and for root "/" only the
    // leading slash is removed. The '/' test stops root "/src" from claiming "/srcx/f".
    const std::string full = normal_path(path);
    const std::string root = normal_path(source_root);
    std::string_view rel = full;
    if (root == "/") {
        if (is_absolute(rel)) rel.remove_prefix(1);
    } else if (rel.size() > root.size() && rel.compare(0, root.size(), root) == 0 && rel[root.size()] == '/') {
        rel.remove_prefix(root.size() + 1);
    }
    const std::string name = last_component(full);
    // A fresh PatternSet is built on each call.
    return PatternSet(patterns).excludes(rel, name);
}

Record to_record(const ScanItem &item) {
    Record r = Record::object();
    r["path"] = item.path;
    r["relative_path"] = item.relative_path;
    r["size"] = item.size;
    r["mtime"] = item.mtime;
    return r;
}

SourceScan::SourceScan(std::string_view source_root, const std::vector<std::string> &patterns)
    : root_(normal_path(source_root)), patterns_(patterns) {}

SourceScan::SourceScan(SourceScan &&other) noexcept
    : root_(std::move(other.root_)),
      patterns_(std::move(other.patterns_)),
      stack_(std::move(other.stack_)),
      subdirs_(std::move(other.subdirs_)),
      dir_(other.dir_),
      dir_rel_(std::move(other.dir_rel_)),
      probe_(std::move(other.probe_)),
      started_(other.started_),
      left_out_(std::move(other.left_out_)),
      failures_(std::move(other.failures_)),
      partials_(other.partials_),
      first_partial_(std::move(other.first_partial_)),
      helper_(std::move(other.helper_)),
      listed_(std::move(other.listed_)),
      listed_names_(std::move(other.listed_names_)),
      listed_at_(other.listed_at_),
      listing_ended_(other.listing_ended_),
      listing_error_(other.listing_error_) {
    // The moved-from scan is left with no stream and marked started. Its destructor then does not
    // close the stream now owned here, and its next() does not push the root again.
    other.dir_ = nullptr;
    other.started_ = true;
}

// The second thread of share_status_queries(): given a chunk of a folder's
// listing, it queries the status of the files and links in its back half
// (following links) and publishes each result in order.
class SourceScan::StatusHelper {
public:
    // The most entries read into one listing chunk.
    static constexpr std::size_t CHUNK = 4096;
    // Below this many entries in a chunk the hand-over costs more than it saves.
    static constexpr std::size_t SHARED_FROM = 32;
    // Results are published this many at a time.
    static constexpr std::size_t PUBLISH = 16;

    // The worker thread starts at once and sleeps until start() hands it a range.
    StatusHelper() : status_(CHUNK), error_(CHUNK) { thread_ = std::thread([this] { run(); }); }
    StatusHelper(const StatusHelper &) = delete;
    StatusHelper &operator=(const StatusHelper &) = delete;
    ~StatusHelper() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so the worker's wait sees it. join then also waits for any chunk
            // in progress, which the worker finishes before checking quit_.
            quit_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

    // Queries entries [from, to) of the chunk, whose folder is `dfd`. The
    // chunk and the folder stay as they are until idle() returns.
    void start(int dfd, const std::vector<Listed> &listed, const std::string &names, std::size_t from, std::size_t to) {
        {
            std::lock_guard lock(mutex_);
            dfd_ = dfd;
            listed_ = &listed;
            names_ = &names;
            from_ = from;
            to_ = to;
            // Setting done_ to from makes the worker's wait condition (done_ < to_) true, and
            // tells status() that nothing in the range is ready yet.
            done_.store(from, std::memory_order_relaxed);
            busy_ = true;
        }
        work_.notify_one();
    }
    // busy_ is read and written only by the scanning thread, so this test needs no lock.
    bool covers(std::size_t i) const { return busy_ && i >= from_ && i < to_; }
    // Waits for entry i's status (covers(i)); 0 or errno.
    int status(std::size_t i, struct stat &st) {
        // The acquire load pairs with the worker's release store, so once done_ passes i, that
        // entry's status and error are visible. Otherwise the caller waits under the mutex, which
        // the worker takes each time it publishes.
        if (done_.load(std::memory_order_acquire) <= i) {
            std::unique_lock lock(mutex_);
            waiting_ = true;
            ready_.wait(lock, [&] { return done_.load(std::memory_order_relaxed) > i; });
            waiting_ = false;
        }
        st = status_[i];
        return error_[i];
    }
    // Waits until the chunk is no longer read.
    void idle() {
        // Nothing was handed over, so there is nothing to wait for.
        if (!busy_) return;
        std::unique_lock lock(mutex_);
        waiting_ = true;
        // This returns only after the whole range is done, so the listing and the folder may then
        // be changed or closed.
        ready_.wait(lock, [&] { return done_.load(std::memory_order_relaxed) >= to_; });
        waiting_ = false;
        busy_ = false;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            // Woken either by quit or by a range whose done_ is below its end. The lock is dropped
            // while querying, so waiters in status() can take it.
            work_.wait(lock, [&] { return quit_ || done_.load(std::memory_order_relaxed) < to_; });
            if (quit_) return;
            const int dfd = dfd_;
            const std::size_t from = from_, to = to_;
            lock.unlock();
            for (std::size_t i = from; i < to;) {
                const std::size_t until = std::min(to, i + PUBLISH);
                for (; i < until; ++i) {
                    const Listed &e = (*listed_)[i];
                    error_[i] = 0;
                    // Only regular files and links are queried, and links are followed so they
                    // report their target. Other entries keep error 0 and an unwritten status, and
                    // follow_status never asks for those.
                    if (e.type == DT_REG || e.type == DT_LNK) {
                        if (::fstatat(dfd, names_->c_str() + e.name, &status_[i], 0) != 0) error_[i] = errno;
                    }
                }
                // Publishing under the mutex means a waiter that set waiting_ before sleeping
                // cannot miss this notify. With PUBLISH at 16, a range of 2048 entries is released
                // in 128 steps.
                std::lock_guard publish(mutex_);
                done_.store(i, std::memory_order_release);
                if (waiting_) ready_.notify_one();
            }
            // Relocked before the next wait, which needs the lock held.
            lock.lock();
        }
    }

    std::vector<struct stat> status_;
    std::vector<int> error_;
    // Set by the scanning thread while the helper is idle, read by the helper.
    int dfd_ = -1;
    const std::vector<Listed> *listed_ = nullptr;
    const std::string *names_ = nullptr;
    std::size_t from_ = 0, to_ = 0;
    bool busy_ = false;  // the scanning thread's own
    std::atomic<std::size_t> done_{0};
    bool waiting_ = false, quit_ = false;
    std::mutex mutex_;
    std::condition_variable work_, ready_;
    std::thread thread_;
};

SourceScan::~SourceScan() { close_dir(); }

void SourceScan::share_status_queries() {
    // Made once; later calls keep the same worker.
    if (!helper_) helper_ = std::make_unique<StatusHelper>();
}

void SourceScan::close_dir() {
    if (helper_) helper_->idle();  // it may still read the folder
    // The listing is cleared only after the worker is idle, since the worker reads listed_ and the
    // names.
    listed_.clear();
    listed_names_.clear();
    listed_at_ = 0;
    listing_ended_ = false;
    listing_error_ = 0;
    if (dir_) {
        closedir(static_cast<DIR *>(dir_));
        dir_ = nullptr;
    }
}

const char *SourceScan::next_entry(unsigned char &type) {
    DIR *d = static_cast<DIR *>(dir_);
    // Without a worker, each entry comes straight from readdir. errno is zeroed first, so a null
    // with errno 0 marks the end rather than an error.
    if (!helper_) {
        errno = 0;
        const dirent *e = readdir(d);
        if (!e) return nullptr;
        type = e->d_type;
        return e->d_name;
    }
    // The current chunk is used up: either report the saved end with its errno, or read the next
    // chunk.
    if (listed_at_ == listed_.size()) {
        if (listing_ended_) {
            errno = listing_error_;
            return nullptr;
        }
        // The next chunk, once the helper is done with this one.
        helper_->idle();
        listed_.clear();
        listed_names_.clear();
        listed_at_ = 0;
        // Names are stored back to back, each ended by a NUL, in one string; listed_ holds each
        // name's offset and kind.
        while (listed_.size() < StatusHelper::CHUNK) {
            errno = 0;
            const dirent *e = readdir(d);
            if (!e) {
                listing_ended_ = true;
                listing_error_ = errno;
                break;
            }
            listed_.push_back({static_cast<std::uint32_t>(listed_names_.size()), e->d_type});
            listed_names_.append(e->d_name);
            listed_names_ += '\0';
        }
        // The back half of a big enough chunk goes to the worker while this thread handles the
        // front half. A chunk of 4096 gives entries 2048 to 4095 to the worker; a chunk of 20 is
        // done here alone.
        if (listed_.size() >= StatusHelper::SHARED_FROM)
            helper_->start(dirfd(d), listed_, listed_names_, listed_.size() / 2, listed_.size());
        // An empty chunk means the folder ended right after the previous chunk.
        if (listed_.empty()) {
            errno = listing_error_;
            return nullptr;
        }
    }
    const Listed &e = listed_[listed_at_++];
    type = e.type;
    return listed_names_.c_str() + e.name;
}

int SourceScan::follow_status(int dfd, const char *name, struct stat &st) {
    // The worker's answer is used only for the entry just returned, and only for the kinds it
    // queried. Otherwise fstatat runs here, following links. Returns 0 or an errno value.
    if (helper_ && listed_at_ > 0 && helper_->covers(listed_at_ - 1) &&
        (listed_[listed_at_ - 1].type == DT_REG || listed_[listed_at_ - 1].type == DT_LNK))
        return helper_->status(listed_at_ - 1, st);
    return ::fstatat(dfd, name, &st, 0) == 0 ? 0 : errno;
}

bool SourceScan::open_next_dir() {
    while (!stack_.empty()) {
        // Folders are taken from the back of the stack, so the walk goes depth first.
        Pending next = std::move(stack_.back());
        stack_.pop_back();
        std::string path = root_;
        // The root itself is opened with links followed; only folders below it get O_NOFOLLOW.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (!next.rel.empty()) {
            // The '/' is skipped when the root is "/", which would otherwise give "//x".
            if (path != "/") path += '/';
            path += next.rel;
            // A subfolder swapped for a link since it was listed is not followed.
            flags |= O_NOFOLLOW;
        }
        fs::UniqueFd fd(::open(path.c_str(), flags));
        if (!fd) {
            // Gone or swapped for a file or link since it was listed: nothing
            // there to back up. Anything else hides what is below.
            const int err = errno;
            // The failure is noted and the walk goes on with the next pending folder.
            if (!benign_stat_error(err)) failures_.push_back({next.rel, SystemError(err, path).what()});
            continue;
        }
        DIR *d = fdopendir(fd.get());
        if (!d) {
            failures_.push_back({next.rel, SystemError(errno, path).what()});
            continue;
        }
        fd.release();  // the stream owns it now
        dir_ = d;
        // dir_rel_ names the open folder, for every entry read from it, until finish_dir.
        dir_rel_ = std::move(next.rel);
        return true;
    }
    return false;
}

void SourceScan::finish_dir(int err) {
    // A read error ends the folder too, with what was read so far kept.
    if (err != 0) {
        std::string path = root_;
        if (!dir_rel_.empty()) path = (root_ == "/" ? "" : root_) + "/" + dir_rel_;
        failures_.push_back({dir_rel_, SystemError(err, path).what()});
    }
    // Closed before the subfolders are pushed. dir_rel_ still holds the finished folder's path and
    // is used to name them.
    close_dir();
    // Pushed in reverse, so popping from the back opens them in the order they were listed.
    // Relative paths found in left_out_ are not pushed.
    for (auto it = subdirs_.rbegin(); it != subdirs_.rend(); ++it) {
        std::string rel = dir_rel_.empty() ? *it : dir_rel_ + "/" + *it;
        if (!left_out_.empty() && std::find(left_out_.begin(), left_out_.end(), rel) != left_out_.end()) continue;
        stack_.push_back({std::move(rel)});
    }
    subdirs_.clear();
}

bool SourceScan::next(ScanItem &item) {
    if (!started_) {
        // The first call seeds the walk with the root, as an empty relative path.
        started_ = true;
        stack_.push_back({std::string()});
    }
    while (true) {
        if (!dir_ && !open_next_dir()) return false;
        DIR *d = static_cast<DIR *>(dir_);
        unsigned char type = DT_UNKNOWN;
        const char *name = next_entry(type);
        if (!name) {
            // End of listing or a read error: finish_dir notes a nonzero errno, queues the
            // subfolders and closes the stream.
            finish_dir(errno);
            continue;
        }
        // "." and ".." are skipped.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        const int dfd = dirfd(d);
        struct stat st;
        bool have_status = false;
        // When readdir gives no kind, a status query without following links supplies it. For a
        // regular file that status is already the one needed.
        if (type == DT_UNKNOWN) {
            if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (benign_stat_error(errno)) continue;
                // Other errors end the scan with an exception naming the entry.
                throw_errno(entry_path(name));
            }
            type = IFTODT(st.st_mode);
            have_status = type == DT_REG;
        }
        if (type == DT_DIR) {
            // Subfolders wait until this folder's listing ends, so a folder's files come before
            // anything below it.
            subdirs_.emplace_back(name);
            continue;
        }
        if (type == DT_LNK) {
            // A link is followed, and only a link to a regular file is kept. Links to folders are
            // therefore never descended.
            if (const int err = follow_status(dfd, name, st)) {
                if (benign_stat_error(err)) continue;
                throw SystemError(err, entry_path(name));
            }
            if (!S_ISREG(st.st_mode)) continue;
            have_status = true;
        } else if (type != DT_REG) {
            continue;
        }

        // probe_ is "/" plus the relative path, for example "/docs/a.txt" for a.txt inside docs.
        // It is a member, reused between calls.
        probe_.assign(1, '/');
        if (!dir_rel_.empty()) {
            probe_.append(dir_rel_);
            probe_ += '/';
        }
        probe_.append(name);
        // Exclusion is tested before the partial-name check, so an excluded partial file is not
        // counted.
        if (patterns_.excludes_anchored(probe_, name)) continue;
        if (is_partial_name(name)) {
            // Partial files are only counted; the full path of the first one is kept.
            if (partials_++ == 0) first_partial_ = entry_path(name);
            continue;
        }
        // The status query is the regular-file test when the listing gave
        // the kind: a folder that can be listed but not entered fails here.
        if (!have_status) {
            if (const int err = follow_status(dfd, name, st)) {
                if (benign_stat_error(err)) continue;
                throw SystemError(err, entry_path(name));
            }
        }

        // The relative path is probe_ without its leading '/'. The full path is the root plus
        // probe_, with the root left out when it is "/" so the result does not start with "//".
        item.relative_path.assign(probe_, 1);
        item.path.clear();
        if (root_ != "/") item.path.append(root_);
        item.path.append(probe_);
        item.size = static_cast<std::int64_t>(st.st_size);
        // Seconds plus nanoseconds as a fraction, so changes within one second still show.
        item.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        return true;
    }
}

std::string SourceScan::entry_path(const char *name) const {
    // Joined the same way next() forms paths, with the root dropped when it is "/".
    std::string path = root_ == "/" ? std::string() : root_;
    if (!dir_rel_.empty()) path += "/" + dir_rel_;
    path += '/';
    path += name;
    return path;
}

SourceScan scan_source(std::string_view source_root, const std::vector<std::string> &patterns) {
    return SourceScan(source_root, patterns);
}

// The scan is moved in first, its status queries are shared with a worker, and the walk thread
// starts last, once the scan is in place.
ScanAhead::ScanAhead(SourceScan scan, std::size_t batches) : scan_(std::move(scan)), batches_(batches) {
    scan_.share_status_queries();
    thread_ = std::thread([this] { walk(); });
}

ScanAhead::~ScanAhead() { stop(); }

void ScanAhead::stop() {
    {
        std::lock_guard lock(mutex_);
        // The walker checks stopping_ only between batches, so join waits for any batch being
        // filled to finish.
        stopping_ = true;
    }
    emptied_.notify_one();
    if (thread_.joinable()) thread_.join();
}

namespace {

template <class T>
void pack(std::string &out, const T &value) {
    // Copies the value's bytes in host layout. unpack reads them back in the same process, so the
    // layout matches.
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

template <class T>
T unpack(const std::string &in, std::size_t &at) {
    T value;
    // memcpy rather than a cast read, since records sit at any byte offset in the string.
    std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

}  // namespace

// Runs on its own thread, filling a ring of batches that next() takes in order.
void ScanAhead::walk() {
    ScanItem item;
    for (std::size_t n = 0;; ++n) {
        {
            std::unique_lock lock(mutex_);
            // Batch n uses slot n % size and may be filled only while fewer than size batches are
            // unread. With 4 slots, batch 4 waits until the reader has handed back batch 0.
            if (!stopping_ && n - read_ >= batches_.size()) {
                walker_waits_ = true;
                emptied_.wait(lock, [&] { return stopping_ || n - read_ < batches_.size(); });
                walker_waits_ = false;
            }
            if (stopping_) return;
        }
        // The reader never touches a batch between its hand-back and its
        // next hand-over: filled without the lock.
        Batch &b = batches_[n % batches_.size()];
        b.packed.clear();
        b.count = 0;
        b.error = nullptr;
        b.last = false;
        try {
            // Each record is a 32-bit path length, then the size, then the mtime, then the path
            // bytes.
            while (b.count < BATCH && scan_.next(item)) {
                pack(b.packed, static_cast<std::uint32_t>(item.relative_path.size()));
                pack(b.packed, item.size);
                pack(b.packed, item.mtime);
                b.packed.append(item.relative_path);
                ++b.count;
            }
            // A batch holding fewer than BATCH items marks the end of the scan. A scan that ends
            // exactly on a full batch is followed by an empty last batch.
            b.last = b.count < BATCH;
        } catch (...) {
            // An exception ends the walk. It travels with the batch and is rethrown by the reader
            // after that batch's records.
            b.error = std::current_exception();
            b.last = true;
        }
        bool wake;
        {
            std::lock_guard lock(mutex_);
            // written_ is raised under the lock, so the reader sees a batch only once it is
            // complete.
            written_ = n + 1;
            // A reader still loading its records is not woken for every batch.
            wake = reader_waits_;
        }
        if (wake) filled_.notify_one();
        if (b.last) return;
    }
}

bool ScanAhead::next(ScanItem &item) {
    while (true) {
        if (done_) return false;
        // The reader waits only at the start of a batch. read_at_ is the offset of the next record
        // within it.
        if (read_at_ == 0) {
            std::unique_lock lock(mutex_);
            if (written_ <= read_) {
                reader_waits_ = true;
                filled_.wait(lock, [&] { return written_ > read_; });
                reader_waits_ = false;
            }
        }
        Batch &b = batches_[read_ % batches_.size()];
        if (read_at_ < b.packed.size()) {
            const auto length = unpack<std::uint32_t>(b.packed, read_at_);
            item.size = unpack<std::int64_t>(b.packed, read_at_);
            item.mtime = unpack<double>(b.packed, read_at_);
            item.relative_path.assign(b.packed, read_at_, length);
            read_at_ += length;
            // As the walk forms it: the root (none for "/") joined by "/".
            item.path.clear();
            if (scan_.root() != "/") item.path.append(scan_.root());
            item.path += '/';
            item.path.append(item.relative_path);
            return true;
        }
        read_at_ = 0;
        if (b.last) {
            done_ = true;
            if (thread_.joinable()) thread_.join();  // the scan's notes are final now
            // The error is rethrown only after all of the batch's records have been returned.
            if (b.error) std::rethrow_exception(b.error);
            return false;
        }
        bool wake;
        {
            std::lock_guard lock(mutex_);
            // Handing back the batch frees its slot for the walker, which is woken only if it is
            // waiting for one.
            ++read_;
            wake = walker_waits_;
        }
        if (wake) emptied_.notify_one();
    }
}

}  // namespace qm

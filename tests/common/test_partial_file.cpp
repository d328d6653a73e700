// SPDX-License-Identifier: GPL-3.0-or-later
// Writing through a partial file and a rename: a failure at any step keeps
// the previous file and leaves no partial file, links at the final name or
// swapped in for the folder are not followed, and the cut form of a long
// name is unique and found again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/partial_file.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace {

namespace stdfs = std::filesystem;
using qm::PartialFile;
using qm::fs::UniqueFd;
using qm::test::read_file;

// Gives each test a new temporary folder holding "dest" and "victim" and keeps an open descriptor
// of "dest" for the PartialFile instances to write into. Members are initialised in declaration
// order, and base and victim are built from temp.path(), so temp must stay declared above them.
class PartialFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(base);
        stdfs::create_directories(victim);
        // O_DIRECTORY makes the open fail unless base is a folder, and the ASSERT on the
        // UniqueFd's truth stops the test before any case runs with a bad descriptor.
        folder = UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
    }

    static void write(const std::string &path, const std::string &text) { qm::test::write_file(path, text); }
    static std::string read(const std::string &path) { return read_file(path); }
    // The names in `dir`, sorted.
    static std::vector<std::string> names(const std::string &dir) {
        std::vector<std::string> out;
        for (const auto &e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    qm::test::TempFolder temp{"qm-partial"};
    std::string base = temp.path() + "/dest";
    std::string victim = temp.path() + "/victim";
    UniqueFd folder;
};

// Each case fails in a different place (a thrown exception, a write past a size limit, a refused
// rename) and returns the failure's text, so one set of checks covers them all.
TEST_F(PartialFileTest, FailureAtAnyStepKeepsThePreviousFileAndNoPartial) {
    const std::string final_path = base + "/report.txt";
    struct Case {
        const char *name;
        std::function<std::string()> run;  // the failure's message
    };
    const Case cases[] = {
        {"exception mid-write",
         [&]() -> std::string {
             // The exception leaves the scope while the uncommitted PartialFile is still alive, so
             // its destructor runs during unwinding; the final names() check relies on that
             // destructor removing the partial file.
             try {
                 PartialFile file(folder.get(), final_path);
                 file.write("half of the new");
                 throw std::runtime_error("stopped");
             } catch (const std::exception &e) {
                 return e.what();
             }
         }},
        {"write refused (file size limit)",
         [&] {
             // A 16 KiB limit against a 64 KiB write means the data cannot all be written, so
             // either the write or the commit throws before the new content can take the name.
             return qm::test::failure_under_size_limit(16 * 1024, [&] {
                 PartialFile file(folder.get(), final_path);
                 file.write(std::string(64 * 1024, 'n'));
                 file.commit();
             });
         }},
        {"rename refused (a folder stands at the name)",
         [&]() -> std::string {
             // The previous file is swapped for a folder with an entry inside, so the commit's
             // rename cannot put the new file at that name.
             stdfs::remove(final_path);
             stdfs::create_directories(final_path + "/inside");
             try {
                 PartialFile file(folder.get(), final_path);
                 file.write("new");
                 file.sync();
                 file.commit();
             } catch (const qm::SystemError &e) {
                 return e.what();
             }
             // If no error was thrown the empty message fails the check that follows.
             return {};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all rather than remove, because the rename case leaves a non-empty folder at the
        // final path.
        stdfs::remove_all(final_path);
        write(final_path, "previous");
        // WHEN the write through the partial file fails part-way
        const std::string message = c.run();
        // THEN the failure is told, what stood there stays and nothing else is left beside it
        EXPECT_FALSE(message.empty());
        // rfind with position 0 matches only at the start, so this asserts the message does not
        // begin with "child".
        EXPECT_EQ(message.rfind("child", 0), std::string::npos) << message;
        // Only the rename case leaves a folder there; it must be named in the message and still
        // hold its entry, while the other cases must keep the previous text.
        if (stdfs::is_directory(final_path)) {
            EXPECT_NE(message.find(final_path), std::string::npos) << message;
            EXPECT_TRUE(stdfs::exists(final_path + "/inside"));
        } else {
            EXPECT_EQ(read(final_path), "previous");
        }
        EXPECT_EQ(names(base), std::vector<std::string>{"report.txt"});
    }
}

// The first block commits with the no-replace form and then lets the PartialFile die uncommitted,
// so its partial file must vanish too; the second replaces and checks the result is mode 0600.
TEST_F(PartialFileTest, CommitReplacesOrKeepsWhatStandsThere) {
    write(base + "/taken", "old");
    {
        // WHEN something stands at the name THEN the no-replace form keeps it
        PartialFile file(folder.get(), base + "/taken");
        file.write("new");
        EXPECT_FALSE(file.commit_noreplace());
    }
    EXPECT_EQ(read(base + "/taken"), "old");
    EXPECT_EQ(names(base), std::vector<std::string>{"taken"});
    {
        // WHEN it is replaced THEN the name holds the new content, owner-only
        PartialFile file(folder.get(), base + "/taken");
        file.write("new");
        file.sync();
        file.commit();
    }
    EXPECT_EQ(read(base + "/taken"), "new");
    // The file at the name after commit carries owner read and write only (0600).
    EXPECT_EQ(stdfs::status(base + "/taken").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(names(base), std::vector<std::string>{"taken"});
}

TEST_F(PartialFileTest, LinksAreNotFollowed) {
    write(victim + "/secret", "secret");
    const auto victim_untouched = [&] {
        EXPECT_EQ(names(victim), std::vector<std::string>{"secret"});
        EXPECT_EQ(read(victim + "/secret"), "secret");
    };
    {
        SCOPED_TRACE("a link at the final name is replaced, not written through");
        // The rename in commit replaces the directory entry that is the link, so the file lands in
        // base and the link's target is never opened.
        stdfs::create_symlink(victim + "/secret", base + "/file");
        PartialFile file(folder.get(), base + "/file");
        file.write("new");
        file.commit();
        EXPECT_FALSE(stdfs::is_symlink(base + "/file"));
        EXPECT_EQ(read(base + "/file"), "new");
        victim_untouched();
    }
    {
        SCOPED_TRACE("a link at the partial name is refused, or removed as a stale partial");
        const std::string partial = base + "/" + qm::hidden_partial_name("other");
        stdfs::create_symlink(victim + "/secret", partial);
        // Without replace_stale, any entry already at the partial name makes the constructor
        // throw, and the link is left as it was.
        EXPECT_THROW(PartialFile(folder.get(), base + "/other"), qm::SystemError);
        EXPECT_TRUE(stdfs::is_symlink(partial));
        qm::PartialFileOptions options;
        options.replace_stale = true;
        // With replace_stale the stale link is removed rather than opened, which the victim check
        // confirms.
        PartialFile file(folder.get(), base + "/other", options);
        file.write("other");
        file.commit();
        EXPECT_EQ(read(base + "/other"), "other");
        victim_untouched();
    }
    {
        SCOPED_TRACE("the folder swapped for a link after the create");
        stdfs::create_directories(base + "/sub");
        UniqueFd sub(::open((base + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        PartialFile file(sub.get(), base + "/sub/moved");
        // Once the test's own descriptor is closed, only the PartialFile still reaches the folder,
        // so the commit landing in "sub-real" proves it works through that descriptor and not
        // through the path.
        sub.reset();  // the file keeps a descriptor of its own
        stdfs::rename(base + "/sub", base + "/sub-real");
        stdfs::create_directory_symlink(victim, base + "/sub");
        file.write("moved");
        file.commit();
        EXPECT_EQ(read(base + "/sub-real/moved"), "moved");
        victim_untouched();
    }
}

TEST_F(PartialFileTest, LongNamesGetAUniqueCutFormFoundAgain) {
    for (const std::string_view suffix : {qm::PARTIAL_SUFFIX, qm::PARTIAL_ZIP_SUFFIX}) {
        SCOPED_TRACE(std::string(suffix));
        // Each name is 251 bytes, and with the leading dot and the suffix it runs past the usual
        // 255-byte name limit; the two names differ only in the last byte, so a plain cut would
        // make them equal.
        const std::string a = std::string(250, 'x') + "a";
        const std::string b = std::string(250, 'x') + "b";
        const std::string pa = qm::hidden_partial_name(a, suffix);
        const std::string pb = qm::hidden_partial_name(b, suffix);
        EXPECT_NE(pa, pb);
        // The same input must always give the same cut form, or a later run could not find a
        // partial file an earlier one left.
        EXPECT_EQ(pa, qm::hidden_partial_name(a, suffix));
        for (const std::string &p : {pa, pb}) {
            EXPECT_LE(p.size(), 255u);
            EXPECT_EQ(p.front(), '.');
            EXPECT_TRUE(p.ends_with(suffix)) << p;
        }
        // A name cut inside a multi-byte character would not be UTF-8.
        const std::string wide = std::string(2, 'y') + [] {
            std::string s;
            for (int i = 0; i < 130; ++i) s += "\xc3\xa9";  // é
            return s;
        }();
        const std::string pw = qm::hidden_partial_name(wide, suffix);
        const std::size_t tilde = pw.rfind('~');
        ASSERT_NE(tilde, std::string::npos);
        EXPECT_NE(static_cast<unsigned char>(pw[tilde - 1]), 0xC3u) << "cut inside a character";
    }
    // A partial file a stopped run left under the cut name is found and
    // replaced by the next attempt at the same file.
    const std::string name = std::string(240, 'z') + ".bin";
    // The stale file sits at exactly the name PartialFile will compute, so the constructor has to
    // meet it.
    write(base + "/" + qm::hidden_partial_name(name), "stale");
    qm::PartialFileOptions options;
    // Without this option the constructor would throw on the existing entry, as the link case
    // above shows.
    options.replace_stale = true;
    {
        PartialFile file(folder.get(), base + "/" + name, options);
        EXPECT_EQ(file.partial_name(), qm::hidden_partial_name(name));
        file.write("whole");
        file.commit();
    }
    EXPECT_EQ(read(base + "/" + name), "whole");
    EXPECT_EQ(names(base), std::vector<std::string>{name});
}

}  // namespace

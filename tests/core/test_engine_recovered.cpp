// SPDX-License-Identifier: GPL-3.0-or-later
// Which unchanged files count as "recovered": exactly those with nothing at
// their destination path, a link at the copy's name followed, however the
// destination was damaged (single files, a whole folder, a folder replaced
// by a file or by a link, dangling links). A folder replaced by a link is
// never entered: its files are planned again and fail naming the link.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/engine_fixture.h"

using qm::Record;

class Recovered : public qm::testing::EngineFixture {
protected:
    Record run() {
        auto e = engine();
        return e.run_incremental(set_id, destination, false, source_id);
    }
    std::string copy_of(const std::string &relative) const { return destination + "/Documents/" + relative; }
    std::set<std::string> recovered_sources() const {
        std::set<std::string> out;
        const std::string tag = "COPY [RECOVERED] " + source_root + "/";
        for (const auto &line : logs)
            if (line.rfind(tag, 0) == 0) out.insert(line.substr(tag.size(), line.find(" -> ") - tag.size()));
        return out;
    }
};

TEST_F(Recovered, OnlyFilesWithNothingAtTheirDestinationAreCopiedAgain) {
    for (const char *name : {"a/one", "a/two", "a/three", "b/x", "b/y", "c/kept", "c/linked", "c/dangling",
                             "d/\xff odd", "e/z", "top"})
        write_file(name, "content");
    {
        auto e = engine();
        e.generate_baseline(set_id, source_id);
    }
    ASSERT_EQ(run()["files_copied"], 11);

    namespace fs = std::filesystem;
    fs::remove(copy_of("a/two"));                       // one file of a folder
    fs::remove_all(copy_of("b"));                       // a whole folder
    fs::remove(copy_of("c/linked"));                    // a link to an existing file counts as there
    fs::create_symlink(copy_of("c/kept"), copy_of("c/linked"));
    fs::remove(copy_of("c/dangling"));                  // a dangling link does not
    fs::create_symlink(copy_of("c/nowhere"), copy_of("c/dangling"));
    fs::remove_all(copy_of("d"));                       // a folder replaced by a link to another folder
    fs::create_directory_symlink(copy_of("a"), copy_of("d"));
    fs::remove_all(copy_of("e"));                       // a folder replaced by a plain file
    std::ofstream(copy_of("e")) << "in the way";
    fs::remove(copy_of("top"));

    clear_recorder();
    const Record report = run();
    EXPECT_EQ(recovered_sources(), (std::set<std::string>{"a/two", "b/x", "b/y", "c/dangling", "top"}));
    EXPECT_EQ(report["files_recovered"], 5);
    // "d/\xff odd" and "e/z" were planned as recovered too: the first fails
    // on the link in its folder's place (never followed), the second on the
    // file in the way.
    std::vector<std::string> errors;
    for (const auto &e : report["errors"]) errors.push_back(e.get<std::string>());
    std::sort(errors.begin(), errors.end());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], source_root + "/d/\xff odd: " + copy_of("d") + " is a symbolic link and is not followed");
    EXPECT_EQ(errors[1].rfind(source_root + "/e/z: ", 0), 0u) << errors[1];
}

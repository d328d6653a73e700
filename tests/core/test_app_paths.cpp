// SPDX-License-Identifier: GPL-3.0-or-later
// Where the catalogue, the manifests and the style sheets are looked for: the
// portable layout beside the executable and the installed one, decided for an
// ordinary user (the choice depends on what that user may write).
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/app_paths.h"
#include "support/as_nobody.h"

namespace {

// A prefix with bin/ (the executable's folder) and whatever a case adds.
class AppPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/qm-app-paths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        ::chmod(base.c_str(), 0755);
        bin = base + "/usr/bin";
        std::filesystem::create_directories(bin);
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    // The choice as the user nobody makes it, with the fields on lines.
    std::string decide_as_nobody(const qm::AppEnvironment &env) const {
        std::string text;
        for (const auto &line : qm::test::lines_as_nobody([&]() -> std::vector<std::string> {
                 const qm::AppPaths p = qm::decide_app_paths(bin, env);
                 return {p.assets_dir, p.db_path, p.manifests_dir, p.portable ? "portable" : "installed"};
             }))
            text += line + "\n";
        return text;
    }

    std::string base, bin;
};

TEST_F(AppPathsTest, PortableAndInstalledLayouts) {
    struct Case {
        const char *name;
        bool assets_beside, data_beside, share, bin_writable;
        const char *xdg;
        // Expected, relative to the temporary folder.
        const char *assets, *data;
        bool portable;
    };
    const Case cases[] = {
        {"build folder: assets beside, folder writable", true, false, false, true, "", "/usr/bin/assets",
         "/usr/bin/data", true},
        {"portable copy in a read-only folder that has data/", true, true, true, false, "", "/usr/bin/assets",
         "/usr/bin/data", true},
        {"installed, ordinary user", false, false, true, false, "", "/usr/share/quillmere",
         "/home/.local/share/quillmere", false},
        {"installed, XDG_DATA_HOME set", false, false, true, false, "/xdg", "/usr/share/quillmere",
         "/xdg/quillmere", false},
        {"installed, relative XDG_DATA_HOME is ignored", false, false, true, false, "rel", "/usr/share/quillmere",
         "/home/.local/share/quillmere", false},
        {"installed bin/ that the user may write stays clean", false, false, true, true, "", "/usr/share/quillmere",
         "/home/.local/share/quillmere", false},
        {"portable copy without assets in a read-only folder", false, false, false, false, "", "/usr/bin/assets",
         "/home/.local/share/quillmere", false},
        {"installed share/ but assets beside win", true, false, true, false, "", "/usr/bin/assets",
         "/home/.local/share/quillmere", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GIVEN the layout of the case
        std::filesystem::remove_all(base + "/usr");
        std::filesystem::create_directories(bin);
        if (c.assets_beside) std::filesystem::create_directories(bin + "/assets/css");
        if (c.data_beside) std::filesystem::create_directories(bin + "/data");
        if (c.share) std::filesystem::create_directories(base + "/usr/share/quillmere/css");
        ::chmod(bin.c_str(), c.bin_writable ? 0777 : 0755);
        const std::string xdg = c.xdg[0] == '/' ? base + c.xdg : c.xdg;

        // WHEN nobody starts the program from usr/bin
        const std::string got = decide_as_nobody({xdg, base + "/home"});

        // THEN the catalogue, its manifests and the style sheets are where the layout says
        const std::string data = base + c.data;
        EXPECT_EQ(got, base + c.assets + "\n" + data + "/quillmere.db\n" + data + "/manifests\n" +
                           (c.portable ? "portable" : "installed") + "\n");
    }
}

TEST_F(AppPathsTest, OtherCatalogueKeepsItsManifestsBesideIt) {
    const qm::AppPaths chosen = qm::with_catalogue(qm::decide_app_paths(bin, {"", base}), "elsewhere/c.db");
    EXPECT_EQ(chosen.db_path, "elsewhere/c.db");
    EXPECT_EQ(chosen.manifests_dir, std::filesystem::current_path().string() + "/elsewhere/manifests");
    EXPECT_EQ(qm::baseline_manifest_path(chosen, 7), chosen.manifests_dir + "/set_7.json");
}

}  // namespace

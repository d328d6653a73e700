// SPDX-License-Identifier: GPL-3.0-or-later
// The two layouts, portable and installed, decided in one place.
#include "core/system/app_paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/paths.h"

namespace qm {

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder; a missing path or any
// stat error gives false.
bool is_folder(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

AppPaths portable_paths(const std::string &root) {
    AppPaths paths;
    paths.root = root;
    paths.assets_dir = join_path(root, "assets");
    paths.db_path = join_path(root, "data/quillmere.db");
    paths.manifests_dir = join_path(root, "data/manifests");
    return paths;
}

AppPaths decide_app_paths(const std::string &root, const AppEnvironment &env) {
    AppPaths paths = portable_paths(root);
    // The sibling share folder of the executable's parent: a root of /usr/bin gives
    // /usr/share/quillmere.
    const std::string installed = join_path(parent_path(root), "share/quillmere");
    const bool assets_beside = is_folder(paths.assets_dir);
    // An installed bin/ folder stays clean even for a user who may write it (root).
    const bool installed_layout = !assets_beside && is_folder(installed);
    if (installed_layout) paths.assets_dir = installed;

    const std::string data_beside = join_path(root, "data");
    // An existing data/ beside the executable always wins. Writability matters only outside the
    // installed layout, so running as root from /usr/bin with /usr/share/quillmere present and no
    // assets/ beside it still is not portable.
    paths.portable = is_folder(data_beside) || (!installed_layout && ::access(root.c_str(), W_OK) == 0);
    if (paths.portable) return paths;
    // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
    const std::string base = is_absolute(env.xdg_data_home) ? env.xdg_data_home : join_path(env.home, ".local/share");
    // For example, with XDG_DATA_HOME unset and HOME=/home/u, the catalogue goes to
    // /home/u/.local/share/quillmere/quillmere.db.
    const std::string data_dir = join_path(base, "quillmere");
    paths.db_path = join_path(data_dir, "quillmere.db");
    paths.manifests_dir = join_path(data_dir, "manifests");
    return paths;
}

std::string executable_folder() {
    char buffer[PATH_MAX];
    // realpath resolves the /proc link to the running binary; when it fails, "." names the current
    // folder instead.
    if (::realpath("/proc/self/exe", buffer)) return parent_path(buffer);
    return ".";
}

AppEnvironment process_environment() {
    AppEnvironment env;
    if (const char *xdg = std::getenv("XDG_DATA_HOME")) env.xdg_data_home = xdg;
    // A HOME that is set but empty counts as unset, so the password database entry is used.
    if (const char *home = std::getenv("HOME"); home && *home) {
        env.home = home;
    } else {
        std::vector<char> buffer(16384);
        struct passwd entry, *found = nullptr;
        // If the 16384-byte buffer is too small or no entry exists, home stays empty.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            env.home = found->pw_dir;
    }
    return env;
}

AppPaths app_paths() { return decide_app_paths(executable_folder(), process_environment()); }

AppPaths with_catalogue(AppPaths paths, const std::string &db_file) {
    std::string absolute = db_file;
    if (!is_absolute(db_file)) {
        char cwd[PATH_MAX];
        // If getcwd fails, the name stays relative and manifests count from it as given.
        if (::getcwd(cwd, sizeof cwd)) absolute = join_path(cwd, db_file);
    }
    // The catalogue path keeps the caller's form; only the manifests folder uses the absolute one.
    paths.db_path = db_file;
    paths.manifests_dir = join_path(parent_path(absolute), "manifests");
    return paths;
}

std::string baseline_manifest_path(const AppPaths &paths, std::int64_t set_id) {
    // Set 7 gives {manifests_dir}/set_7.json.
    return join_path(paths.manifests_dir, "set_" + std::to_string(set_id) + ".json");
}

}  // namespace qm

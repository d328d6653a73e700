// SPDX-License-Identifier: GPL-3.0-or-later
// Where the program's own files live, decided once for the window and the
// command line: the portable layout keeps everything beside the executable,
// an installed copy keeps the catalogue in the user's data folder and reads
// its style sheets and images from PREFIX/share/quillmere.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct AppPaths {
    std::string root;           // folder of the executable, links resolved
    std::string assets_dir;     // css/ and images/
    std::string db_path;        // the catalogue
    std::string manifests_dir;  // where a baseline's manifest goes
    bool portable = true;       // catalogue in {root}/data
};

// The portable layout under `root`: assets/, data/quillmere.db, data/manifests.
AppPaths portable_paths(const std::string &root);

// The parts of the environment the choice depends on.
struct AppEnvironment {
    std::string xdg_data_home;  // $XDG_DATA_HOME; ignored unless absolute
    std::string home;           // the user's home folder
};

// Portable when {root}/data exists, or when {root} can be written and is not
// an installed bin/ folder (no assets/ beside it, {root}/../share/quillmere
// present); otherwise the catalogue goes to {XDG_DATA_HOME or
// ~/.local/share}/quillmere. Touches the disk only to look.
AppPaths decide_app_paths(const std::string &root, const AppEnvironment &env);

// The running executable's folder with links resolved, as bytes.
std::string executable_folder();
// $XDG_DATA_HOME and $HOME, or the home of the password database entry.
AppEnvironment process_environment();
// decide_app_paths for this process.
AppPaths app_paths();

// The same paths with another catalogue file: its manifests go to
// manifests/ beside it. A relative `db_file` counts from the current folder.
AppPaths with_catalogue(AppPaths paths, const std::string &db_file);

// The manifest written after every baseline of the set, also a cancelled one.
std::string baseline_manifest_path(const AppPaths &paths, std::int64_t set_id);

}  // namespace qm

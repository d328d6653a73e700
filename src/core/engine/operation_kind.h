// SPDX-License-Identifier: GPL-3.0-or-later
// The kinds of operation the engine runs. Inside the program an operation is
// one of these; its text appears only where it leaves the program: history
// rows, events, reports, the console and the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

enum class OperationKind {
    baseline,
    compare,
    incremental,
    zip,
    verify,
    repair,  // a verify that copies missing and damaged files again
    restore,
    restore_zip,
};

// "baseline", "compare", "incremental", "zip", "verify", "repair", "restore",
// "restore-zip".
std::string operation_name(OperationKind kind);
// The kind a name above stands for; nullopt for any other text.
std::optional<OperationKind> operation_kind(std::string_view name);
// The kind a run is kept as in the history: a repair is a verify.
OperationKind history_kind(OperationKind kind);
// Whether a run of this kind has a history row: an archive's restore belongs
// to no set, and every row belongs to one.
bool has_history_row(OperationKind kind);

}  // namespace qm

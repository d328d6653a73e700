// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/operation_kind.h"

namespace qm {

namespace {

struct Named {
    OperationKind kind;
    const char *name;
};

// The one table behind both lookups, so each kind and its name convert both ways; names match
// exactly, case included.
const Named NAMES[] = {
    {OperationKind::baseline, "baseline"}, {OperationKind::compare, "compare"},
    {OperationKind::incremental, "incremental"}, {OperationKind::zip, "zip"},
    {OperationKind::verify, "verify"},     {OperationKind::repair, "repair"},
    {OperationKind::restore, "restore"},   {OperationKind::restore_zip, "restore-zip"},
};

}  // namespace

std::string operation_name(OperationKind kind) {
    for (const Named &n : NAMES)
        if (n.kind == kind) return n.name;
    // Reached only for a value outside the table, such as one cast from an integer.
    return {};
}

std::optional<OperationKind> operation_kind(std::string_view name) {
    for (const Named &n : NAMES)
        if (name == n.name) return n.kind;
    return std::nullopt;
}

OperationKind history_kind(OperationKind kind) {
    // Every kind but repair maps to itself.
    return kind == OperationKind::repair ? OperationKind::verify : kind;
}

bool has_history_row(OperationKind kind) { return kind != OperationKind::restore_zip; }

}  // namespace qm

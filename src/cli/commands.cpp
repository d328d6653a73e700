// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commands.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "core/engine/destinations.h"
#include "core/system/devices.h"
#include "core/engine/versions.h"
#include "common/record_fields.h"
#include "database/catalogue.h"
#include "transport/json_io.h"

namespace qm::cli {

namespace {

// Returns a string field as it is and an integer field as its decimal text; a missing key or any
// other type gives an empty string, so a null column prints as an empty column.
std::string text_of(const Record &row, const char *key) {
    auto it = row.find(key);
    if (it == row.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

// Names and patterns are trimmed and must not be blank, as in the window.
std::string trimmed(const std::string &text, const char *what) {
    // A text that is empty or all whitespace has no first non-blank and throws; otherwise the
    // slice runs from the first to the last non-blank, so "  home  " gives first 2, last 5, length
    // 4, "home".
    const char *blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) throw UsageError(std::string(what) + " must not be blank");
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::int64_t require_id(const std::string &text, const char *what) {
    auto id = parse_id(text);
    if (!id) throw UsageError(std::string(what) + " must be a number, not '" + text + "'");
    return *id;
}

// Every row goes out as one JSON array on a single line.
void print_rows(const std::vector<Record> &rows) {
    Record array = Record::array();
    for (const auto &r : rows) array.push_back(r);
    print_out(to_json_text(array) + "\n");
}

// A listing: the rows as a JSON array with --json, else a line each.
int print_listing(const Context &ctx, const std::vector<Record> &rows,
                  const std::function<std::string(const Record &)> &line) {
    // With --json the line callback is never called.
    if (ctx.inv.json) {
        print_rows(rows);
        return 0;
    }
    std::string out;
    for (const auto &r : rows) out += line(r);
    print_out(out);
    return 0;
}

// `set versions` and `set keep-zips`: a count from 1 to 100000, or the
// word that turns the setting off.
int set_kept(const Context &ctx, DatabaseManager &db, bool versions) {
    // a[0] names the set and a[1] is the count or the off word ("off" for versions, "all" for
    // ZIPs); the off word leaves value empty, and the empty value is what turns the setting off.
    const auto &a = ctx.inv.args;
    const Record set = resolve_set(db, a[0]);
    const std::string off = versions ? "off" : "all";
    std::optional<int> value;
    if (a[1] != off) {
        const auto n = parse_id(a[1]);
        // parse_id already refuses signs and non-digits, so only 0 and values over 100000 remain
        // to reject; the cast to int below is then within range.
        if (!n || *n == 0 || *n > 100000)
            throw UsageError(std::string(versions ? "DAYS" : "N") + " must be a number from 1 to 100000 or '" +
                             off + "', not '" + a[1] + "'");
        value = static_cast<int>(*n);
    }
    const std::string name = text_of(set, "name");
    if (versions) {
        set_versions_days(db, id_of(set), value);
        print_out(value ? "Replaced copies kept for " + std::to_string(*value) + " days in backup set '" + name + "'\n"
                        : "Replaced copies not kept in backup set '" + name + "'\n");
    } else {
        set_zips_kept(db, id_of(set), value);
        print_out(value ? "Newest " + std::to_string(*value) + " ZIP snapshots of each source kept in backup set '" +
                              name + "'\n"
                        : "Every ZIP snapshot kept in backup set '" + name + "'\n");
    }
    return 0;
}

}  // namespace

// One tab-separated line per set: id, name and destination; a set without a destination gets an
// empty last column.
int set_list(const Context &ctx, DatabaseManager &db) {
    return print_listing(ctx, db.backup_sets(), [](const Record &r) {
        return text_of(r, "id") + "\t" + text_of(r, "name") + "\t" + text_of(r, "destination_path") + "\n";
    });
}

int set_create(const Context &ctx, DatabaseManager &db) {
    // The name is trimmed before the database is touched, so a blank name creates nothing.
    print_out(std::to_string(db.create_backup_set(trimmed(ctx.inv.args[0], "NAME"))) + "\n");
    return 0;
}

int set_delete(const Context &ctx, DatabaseManager &db) {
    db.delete_backup_set(id_of(resolve_set(db, ctx.inv.args[0])));
    return 0;
}

int set_destination(const Context &ctx, DatabaseManager &db) {
    const auto &a = ctx.inv.args;
    // The path is made absolute before it is saved; what is printed is the text save_destination
    // returns.
    const std::int64_t set_id = id_of(resolve_set(db, a[0]));
    print_out(save_destination(db, set_id, absolute_path(a[1])) + "\n");
    return 0;
}

int set_resolve(const Context &ctx, DatabaseManager &db) {
    const Record set = resolve_set(db, ctx.inv.args[0]);
    auto saved = load_saved_destination(db, id_of(set));
    // No saved destination at all and a saved one whose device cannot be found now are two
    // different request errors.
    if (!saved) throw RequestError("backup set '" + text_of(set, "name") + "' has no saved destination");
    if (!saved->resolved) throw RequestError("BACKUP DEVICE NOT FOUND for saved configuration");
    print_out(*saved->resolved + "\n");
    return 0;
}

int set_versions(const Context &ctx, DatabaseManager &db) { return set_kept(ctx, db, true); }

int set_keep_zips(const Context &ctx, DatabaseManager &db) { return set_kept(ctx, db, false); }

int source_add(const Context &ctx, DatabaseManager &db) {
    const auto &a = ctx.inv.args;
    const std::int64_t set_id = id_of(resolve_set(db, a[0]));
    const std::string path = absolute_path(a[1]);
    // The id is found by reading the set's sources back and matching the absolute path exactly;
    // every matching row is printed.
    db.add_source(set_id, path);
    for (const auto &r : db.sources(set_id))
        if (text_of(r, "source_path") == path) print_out(text_of(r, "id") + "\n");
    return 0;
}

int source_list(const Context &ctx, DatabaseManager &db) {
    return print_listing(ctx, db.sources(id_of(resolve_set(db, ctx.inv.args[0]))), [](const Record &r) {
        return text_of(r, "id") + "\t" + text_of(r, "source_path") + "\n";
    });
}

int source_remove(const Context &ctx, DatabaseManager &db) {
    const std::int64_t id = require_id(ctx.inv.args[0], "SOURCE_ID");
    // An unknown id is refused as a usage error before remove_source is called.
    if (!source_exists(db, id))
        throw UsageError("no source with id " + std::to_string(id));
    db.remove_source(id);
    return 0;
}

int exclude_add(const Context &ctx, DatabaseManager &db) {
    const auto &a = ctx.inv.args;
    // With --global the only argument is the pattern and the exclusion belongs to no set;
    // otherwise the pattern is checked before the set is resolved, so a blank pattern is reported
    // even for an unknown set.
    if (ctx.inv.global) {
        db.add_exclusion(std::nullopt, trimmed(a[0], "PATTERN"));
    } else {
        const std::string pattern = trimmed(a[1], "PATTERN");
        db.add_exclusion(id_of(resolve_set(db, a[0])), pattern);
    }
    print_out(std::to_string(last_insert_id(db)) + "\n");
    return 0;
}

int exclude_list(const Context &ctx, DatabaseManager &db) {
    return print_listing(ctx, db.exclusions(id_of(resolve_set(db, ctx.inv.args[0]))), [](const Record &r) {
        // A missing backup_set_id defaults to null, so such a row is marked global too.
        const bool global = r.value("backup_set_id", Record()).is_null();
        return text_of(r, "id") + "\t" + text_of(r, "pattern") + (global ? "\tglobal" : "") + "\n";
    });
}

int exclude_remove(const Context &ctx, DatabaseManager &db) {
    const std::int64_t id = require_id(ctx.inv.args[0], "EXCLUSION_ID");
    if (!exclusion_exists(db, id))
        throw UsageError("no exclusion with id " + std::to_string(id));
    db.remove_exclusion(id);
    return 0;
}

int list_devices(const Context &ctx, DatabaseManager &) {
    // The catalogue is not read; the columns are UUID, label, mount point and whether the device
    // is removable.
    const auto devices = mounted_devices();
    if (ctx.inv.json) {
        std::vector<Record> rows;
        for (const auto &d : devices) rows.push_back(d.to_record());
        print_rows(rows);
        return 0;
    }
    std::string out;
    for (const auto &d : devices)
        out += d.uuid + "\t" + d.label + "\t" + d.mount + "\t" + (d.removable ? "yes" : "no") + "\n";
    print_out(out);
    return 0;
}

int export_set_manifest(const Context &ctx, DatabaseManager &db) {
    const auto &a = ctx.inv.args;
    // The file path is used and echoed as given, not made absolute.
    write_manifest(db, id_of(resolve_set(db, a[0])), a[1]);
    print_out("Manifest exported: " + a[1] + "\n");
    return 0;
}

int export_configuration(const Context &ctx, DatabaseManager &db) {
    export_config(db, ctx.inv.args[0]);
    print_out("Configuration exported: " + ctx.inv.args[0] + "\n");
    return 0;
}

void print_out(const std::string &text) {
    // Each call flushes through check_out, so a failed write is reported at the call that lost it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    check_out();
}

void check_out() {
    // The error flag stays set, so this also catches an earlier lost piece.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // The error flag may come from an earlier write whose errno is gone, so EIO stands in when
        // errno is zero; clearing the flag keeps a later check from throwing for the same loss.
        const int err = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        throw SystemError(err, "cannot write to standard output");
    }
}

std::optional<std::int64_t> parse_id(const std::string &text) {
    // Eighteen digits always fit in int64_t (the largest is 999999999999999999), so from_chars
    // cannot overflow; leading zeros pass, so "007" gives 7.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading minus, so signs are refused explicitly; any trailing character
    // such as in "12a" leaves end short and fails.
    if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    return value;
}

std::string absolute_path(const std::string &path) {
    // An absolute path is returned without normalising.
    if (is_absolute(path)) return path;
    std::string cwd(4096, '\0');
    // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE; any other error
    // throws.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) throw_errno("getcwd");
        cwd.resize(cwd.size() * 2);
    }
    // Drops the unused NUL bytes after the folder name before joining.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return normal_path(join_path(cwd, path));
}

Record resolve_set(DatabaseManager &db, const std::string &text) {
    // An id is tried first, and a number that matches no set id falls through to name matching, so
    // a set named "12" is found when no set has id 12; otherwise the first set with that exact
    // name wins.
    if (auto id = parse_id(text))
        if (auto row = db.backup_set(*id)) return *row;
    for (auto &row : db.backup_sets())
        if (text_of(row, "name") == text) return row;
    throw UsageError("no backup set '" + text + "'");
}

std::int64_t resolve_source(DatabaseManager &db, std::int64_t set_id, const std::string &text) {
    // Any digit string is returned unchecked, even for another set; a path must match a row's
    // source_path exactly, with no conversion to absolute.
    if (auto id = parse_id(text)) return *id;
    for (const auto &row : db.sources(set_id))
        if (text_of(row, "source_path") == text) return id_of(row);
    throw UsageError("no source '" + text + "' in backup set " + std::to_string(set_id));
}

}  // namespace qm::cli

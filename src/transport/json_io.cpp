// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/json_io.h"


#include "common/errors.h"
#include "common/fs.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "database/catalogue.h"
#include "database/file_records.h"

namespace qm {

namespace {

// Only the manifest creates its folder this way; export_config writes into a folder that must
// already exist.
void create_parent_folder(const std::string &file_path) { fs::make_dirs(parent_path(file_path)); }

// The rows are taken by value and each is moved into the array rather than copied.
Record as_array(std::vector<Record> rows) {
    Record out = Record::array();
    for (Record &r : rows) out.push_back(std::move(r));
    return out;
}

// The file records go out as text straight from the query, one piece of
// about PIECE bytes at a time; a document is built alongside only on request.
constexpr std::size_t PIECE = 64 * 1024;

// One routine serves both exports, so their text is identical. The set is looked up before any
// folder or file is touched, so a missing id throws RequestError and creates nothing.
std::int64_t manifest(DatabaseManager &db, std::int64_t set_id, const std::string &path, Record *doc_out) {
    std::optional<Record> set = db.backup_set(set_id);
    if (!set) throw RequestError("Backup set " + std::to_string(set_id) + " does not exist.");

    Record doc = Record::object();
    doc["schema"] = "quillmere.manifest/1";
    doc["generated_at"] = now_iso();
    doc["backup_set"] = std::move(*set);
    doc["sources"] = as_array(db.sources(set_id));
    doc["files"] = Record::array();
    // The head's text ends in "[]\n}" for the empty files list; the rows go
    // in its place.
    std::string out = to_json_text(doc);
    // Dropping the last four characters leaves the text ending just after the "files" key. This
    // relies on "files" being the key written last, and the bracket is opened again by hand.
    out.resize(out.size() - 4);
    out += '[';

    ManifestRows st(db, set_id);
    // There are eight keys in column order. Each carries its own leading comma and indentation, so
    // column 0 starts without a comma.
    static const char *const keys[] = {"\n      \"source_id\": ", ",\n      \"relative_path\": ",
                                       ",\n      \"size\": ",      ",\n      \"mtime\": ",
                                       ",\n      \"sha256\": ",    ",\n      \"status\": ",
                                       ",\n      \"last_seen\": ", ",\n      \"last_backup\": "};
    create_parent_folder(path);
    // Pieces are written as the buffer fills, and commit is called only after the closing text. An
    // exception from the query or a write leaves commit uncalled.
    AtomicFile file(path);
    std::int64_t rows = 0;
    while (st.next()) {
        out += rows == 0 ? "\n    {" : ",\n    {";
        for (int col = 0; col < 8; ++col) {
            out += keys[col];
            // The third argument is true only for column 3, the mtime column.
            st.append_json(out, col, col == 3);
        }
        out += "\n    }";
        ++rows;
        if (doc_out) {
            Record row = st.row();
            // An integer mtime becomes a double, so mtime in the returned document is never an
            // integer.
            if (row["mtime"].is_number_integer()) row["mtime"] = static_cast<double>(row["mtime"].get<std::int64_t>());
            doc["files"].push_back(std::move(row));
        }
        // A flush happens once the buffer holds at least 64 KiB. The first piece also carries the
        // head, and a piece can exceed PIECE by at most one row's text.
        if (out.size() >= PIECE) {
            file.write(out);
            out.clear();
        }
    }
    // With no rows the bracket closes at once as "[]", which gives back the head's own ending.
    // Otherwise the closing bracket sits on its own indented line.
    out += rows == 0 ? "]\n}" : "\n  ]\n}";
    file.write(out);
    file.commit();
    if (doc_out) *doc_out = std::move(doc);
    return rows;
}

}  // namespace

Record export_manifest(DatabaseManager &db, std::int64_t set_id, const std::string &path) {
    Record doc;
    manifest(db, set_id, path, &doc);
    return doc;
}

std::int64_t write_manifest(DatabaseManager &db, std::int64_t set_id, const std::string &path) {
    return manifest(db, set_id, path, nullptr);
}

Record export_config(DatabaseManager &db, const std::string &path) {
    Record doc = Record::object();
    doc["schema"] = "quillmere.config/1";
    doc["generated_at"] = now_iso();

    // No ORDER BY: the table's own order is the order of first insertion.
    Record settings = Record::object();
    // Each row's key becomes a field of settings, so a repeated key would keep the value of the
    // later row. The "key" must be a string, or get throws.
    for (Record &row : settings_rows(db)) settings[row["key"].get<std::string>()] = std::move(row["value"]);
    doc["settings"] = std::move(settings);

    Record sets = Record::array();
    for (Record &set : db.backup_sets()) {
        const std::int64_t id = set["id"].get<std::int64_t>();
        set["sources"] = as_array(db.sources(id));
        Record own = Record::array();
        // Only rows whose backup_set_id equals this set's id are kept. Global exclusions, whose id
        // is null, appear under no set.
        for (Record &ex : db.exclusions(id))
            if (ex["backup_set_id"] == id) own.push_back(std::move(ex));
        set["exclusions"] = std::move(own);
        sets.push_back(std::move(set));
    }
    doc["backup_sets"] = std::move(sets);

    // Any write error, including a missing folder, propagates after the document is built and
    // before it is returned.
    write_json_file(path, doc);
    return doc;
}

}  // namespace qm

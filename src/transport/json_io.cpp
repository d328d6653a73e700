#include "transport/json_io.h"

#include <filesystem>
#include <system_error>

#include "common/errors.h"
#include "common/json_text.h"
#include "database/sqlite.h"

namespace qm {

namespace {

void create_parent_folder(const std::string &file_path) {
    const std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw SystemError(ec.value(), parent.string());
}

Record as_array(std::vector<Record> rows) {
    Record out = Record::array();
    for (Record &r : rows) out.push_back(std::move(r));
    return out;
}

}  // namespace

Record export_manifest(DatabaseManager &db, std::int64_t set_id, const std::string &path) {
    std::optional<Record> set = db.backup_set(set_id);
    if (!set) throw RequestError("Backup set " + std::to_string(set_id) + " does not exist.");

    Record doc = Record::object();
    doc["schema"] = "quillmere.manifest/1";
    doc["generated_at"] = now_iso();
    doc["backup_set"] = std::move(*set);
    doc["sources"] = as_array(db.sources(set_id));

    Record files = Record::array();
    sql::Statement st(db.conn,
                      "SELECT source_id, relative_path, size, mtime, sha256, status, last_seen, last_backup "
                      "FROM files WHERE backup_set_id=? ORDER BY source_id, relative_path");
    st.bind(1, set_id);
    while (st.step()) {
        Record row = st.row();
        // Always a real in the document, even if a whole number was stored as one.
        if (row["mtime"].is_number_integer()) row["mtime"] = static_cast<double>(row["mtime"].get<std::int64_t>());
        files.push_back(std::move(row));
    }
    doc["files"] = std::move(files);

    create_parent_folder(path);
    write_json_file(path, doc);
    return doc;
}

Record export_config(DatabaseManager &db, const std::string &path) {
    Record doc = Record::object();
    doc["schema"] = "quillmere.config/1";
    doc["generated_at"] = now_iso();

    // No ORDER BY: the table's own order is the order of first insertion.
    Record settings = Record::object();
    sql::Statement st(db.conn, "SELECT * FROM settings");
    while (st.step()) {
        Record row = st.row();
        settings[row["key"].get<std::string>()] = std::move(row["value"]);
    }
    doc["settings"] = std::move(settings);

    Record sets = Record::array();
    for (Record &set : db.backup_sets()) {
        const std::int64_t id = set["id"].get<std::int64_t>();
        set["sources"] = as_array(db.sources(id));
        Record own = Record::array();
        for (Record &ex : db.exclusions(id))
            if (ex["backup_set_id"] == id) own.push_back(std::move(ex));
        set["exclusions"] = std::move(own);
        sets.push_back(std::move(set));
    }
    doc["backup_sets"] = std::move(sets);

    write_json_file(path, doc);
    return doc;
}

}  // namespace qm

// SPDX-License-Identifier: GPL-3.0-or-later
// Compare page model: three read-only text columns over compact rows.
#include "gui/compare_table_model.h"

#include <limits>
#include <utility>

namespace {

// Path bytes as the page has always shown them: read as UTF-8, with a
// replacement character for each byte that is not.
QString path_text(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

CompareTableModel::CompareTableModel(QObject *parent) : QAbstractTableModel(parent) {}

void CompareTableModel::set_rows(std::shared_ptr<const qm::CompareRows> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    source_text_ = rows_ ? path_text(rows_->source_path) : QString();
    endResetModel();
}

int CompareTableModel::rowCount(const QModelIndex &parent) const {
    if (parent.isValid() || !rows_) return 0;
    // A view counts rows in int; anything past that cannot be shown anyway.
    constexpr std::size_t most = std::numeric_limits<int>::max();
    return static_cast<int>(rows_->size() < most ? rows_->size() : most);
}

int CompareTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 3; }

QVariant CompareTableModel::data(const QModelIndex &index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || !rows_ || index.row() >= rowCount()) return {};
    const auto row = static_cast<std::size_t>(index.row());
    switch (index.column()) {
    case 0:
        return QString::fromLatin1(qm::compare_status_name(rows_->status(row)));
    case 1:
        return source_text_;
    case 2:
        return path_text(rows_->relative_path(row));
    default:
        return {};
    }
}

QVariant CompareTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const char *const titles[] = {"Status", "Source", "Relative Path"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 3)
        return QString::fromLatin1(titles[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags CompareTableModel::flags(const QModelIndex &index) const {
    // Selectable to read and copy from, never editable.
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

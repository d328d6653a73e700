// SPDX-License-Identifier: GPL-3.0-or-later
// The Compare page's table over compact rows: texts are formed only for the
// cells the view asks for, so a million rows cost their bytes and no more.
#pragma once

#include <memory>

#include <QAbstractTableModel>
#include <QString>

#include "core/scan/compare_rows.h"

class CompareTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CompareTableModel(QObject *parent = nullptr);

    // Replaces every row at once; none for an empty table.
    void set_rows(std::shared_ptr<const qm::CompareRows> rows);
    const qm::CompareRows *rows() const { return rows_.get(); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    std::shared_ptr<const qm::CompareRows> rows_;
    QString source_text_;  // the one source path, converted once
};

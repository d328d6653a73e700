// SPDX-License-Identifier: GPL-3.0-or-later
// A page background that stretches one picture over the whole widget; the
// child widgets paint on top. Without a readable picture it paints nothing.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class SplashBackground : public QWidget {
    Q_OBJECT

public:
    // Loads the picture once; a missing or unreadable file leaves it null.
    explicit SplashBackground(const QString &image_path, QWidget *parent = nullptr);

    QString image_path;
    QPixmap pixmap;

protected:
    void paintEvent(QPaintEvent *event) override;
};

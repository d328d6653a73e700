// SPDX-License-Identifier: GPL-3.0-or-later
// Dashboard background picture.
#include "gui/splash_background.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

SplashBackground::SplashBackground(const QString &image_path, QWidget *parent)
    : QWidget(parent), image_path(image_path), pixmap(image_path) {}

void SplashBackground::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
    // A plain QWidget subclass ignores style-sheet backgrounds and borders
    // unless it draws them itself; a theme may lay a tint over the picture.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    QWidget::paintEvent(event);
}

// SPDX-License-Identifier: GPL-3.0-or-later
// Painting of the destination growth graph: an outline, then either the
// waiting text or one polyline across the full width, scaled to its largest value.
#include "gui/activity_graph.h"

#include <algorithm>

#include <QPainter>
#include <QPen>
#include <QPolygonF>

ActivityGraph::ActivityGraph(QWidget *parent, int samples) : QWidget(parent), samples_(std::max(samples, 1)) {
    setMinimumHeight(130);
}

void ActivityGraph::add_value(double value) {
    // NaN fails every comparison, so it lands on 0 as well.
    values_.push_back(value > 0.0 ? value : 0.0);
    while (static_cast<int>(values_.size()) > samples_) values_.pop_front();
    update();
}

void ActivityGraph::clear() {
    values_.clear();
    update();
}

void ActivityGraph::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(palette().mid().color(), 1));
    const QRect r = rect().adjusted(8, 8, -8, -8);
    painter.drawRect(r);

    if (values_.size() < 2) {
        painter.setPen(palette().text().color());
        painter.drawText(r, Qt::AlignCenter, QStringLiteral("Waiting for destination activity\u2026"));
        return;
    }

    const double maximum = std::max(*std::max_element(values_.begin(), values_.end()), 1.0);
    const double step = static_cast<double>(r.width()) / std::max<double>(static_cast<double>(values_.size()) - 1, 1);
    QPolygonF points;
    points.reserve(static_cast<qsizetype>(values_.size()));
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const double x = r.left() + static_cast<double>(i) * step;
        const double y = r.bottom() - values_[i] / maximum * r.height();
        points << QPointF(x, y);
    }
    painter.setPen(QPen(palette().highlight().color(), 2));
    painter.drawPolyline(points);
}

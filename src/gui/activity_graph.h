// SPDX-License-Identifier: GPL-3.0-or-later
// A small line graph of the destination's growth per second over the last
// samples (90 by default, so a minute and a half at one value a second).
#pragma once

#include <deque>

#include <QWidget>

class ActivityGraph : public QWidget {
    Q_OBJECT
public:
    explicit ActivityGraph(QWidget *parent = nullptr, int samples = 90);

    // Appends max(0, value); a full ring drops its oldest value first.
    void add_value(double value);
    // Empties the ring; the graph shows its waiting text again.
    void clear();

    // Oldest first.
    const std::deque<double> &values() const { return values_; }
    int samples() const { return samples_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int samples_;
    std::deque<double> values_;
};

// SPDX-License-Identifier: GPL-3.0-or-later
// Lets qm::Record travel through queued signals between the worker thread and
// the window. A QVariantMap would sort the keys; Record keeps their order.
#pragma once

#include <QMetaType>

#include "common/record.h"

Q_DECLARE_METATYPE(qm::Record)

namespace qm {

// Registers Record under both spellings moc may see in signal signatures.
// Safe to call any number of times.
inline void register_record_meta_type() {
    qRegisterMetaType<qm::Record>("qm::Record");
    qRegisterMetaType<qm::Record>("Record");
}

}  // namespace qm

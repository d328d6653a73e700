// SPDX-License-Identifier: GPL-3.0-or-later
/* Preloaded into runs of the fault battery: when QM_FAULTS_TIME is set,
 * time() answers that second, so that two ZIP snapshots started apart get
 * the same stamp (and so the same archive name) on purpose. */
#include <stdlib.h>
#include <time.h>

time_t time(time_t *out) {
    const char *fixed = getenv("QM_FAULTS_TIME");
    time_t now;
    if (fixed != NULL) {
        now = (time_t)strtoll(fixed, NULL, 10);
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != NULL) *out = now;
    return now;
}

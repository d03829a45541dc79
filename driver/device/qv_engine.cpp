/*
 * Counts start requests, and lets term and repeated stops clear mStarted.
 */
#include "driver/device/qv_engine.h"

#include "driver/device/unavailable.h"

void QV::start() {
    ++mStartRequests;
    reportUnavailable("QV::start");
}

void QV::stop() {
    if (!mStarted) return;
    mStarted = 0;
}

void QV::term() { stop(); }

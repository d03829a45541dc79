#include "driver/stream/qv_engine.h"

#include "driver/device/unavailable.h"

void QV::start() {
    ++mStartRequests;
    reportUnavailable("QV::start");
}

// No interface is attached in this build, so nothing is ever started.
void QV::stop() {}

void QV::term() { stop(); }

/*
 * Turns performance-counter differences into microseconds. start stores the counter frequency that
 * the others divide by and sets the mark; lap and the destructor measure from that mark.
 */
#include "asio/rk_stopwatch.h"

#include "asio/format_text.h"
#include "platform/win32/windows.h"

namespace {

int64_t now() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// Split so that a long interval cannot overflow the product.
uint32_t microseconds(int64_t ticks, int64_t frequency) {
    if (frequency <= 0) return 0;
    // With 25000000 ticks at 10000000 per second, 2 whole seconds give 2000000 and the remaining
    // 5000000 ticks give 500000, together 2500000.
    int64_t us = ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
    return static_cast<uint32_t>(us);
}

}  // namespace

void RKStopwatch::start(const char* n, int32_t thresholdUs) {
    name = n;
    threshold = thresholdUs;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    frequency = f.QuadPart;
    mark = now();
}

uint32_t RKStopwatch::lap() {
    int64_t t = now();
    uint32_t us = microseconds(t - mark, frequency);
    mark = t;
    return us;
}

uint32_t RKStopwatch::elapsedSince(int64_t t) {
    uint32_t us = microseconds(now() - t, frequency);
    mark = t;
    return us;
}

RKStopwatch::~RKStopwatch() {
    if (!name) return;
    uint32_t us = microseconds(now() - mark, frequency);
    // Compared as signed 64-bit, so a negative threshold lets any time through.
    if (static_cast<int64_t>(us) < threshold) return;
    char line[256];
    formatText(line, sizeof line, "%s used %d us\n", name, static_cast<int>(us));
    OutputDebugStringA(line);
}

/*
 * Sends diagnostic lines through one atomic sink pointer that is never null, so printing needs no
 * check or lock.
 */
#include "common/diag_print.h"

#include <atomic>
#include <cstdio>

namespace {

void standardErrorSink(const char* format, va_list args) { std::vfprintf(stderr, format, args); }

std::atomic<DiagSink> gSink{standardErrorSink};

}  // namespace

DiagSink diagSetSink(DiagSink sink) {
    DiagSink previous = gSink.exchange(sink ? sink : standardErrorSink);
    // The built-in sink is reported as null, which restores it when passed back.
    return previous == standardErrorSink ? nullptr : previous;
}

void diagPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gSink.load(std::memory_order_acquire)(format, args);
    va_end(args);
}

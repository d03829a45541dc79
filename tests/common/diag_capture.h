// Captures the shared code's diagnostic lines for the duration of a test.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/diag_print.h"

// Redirects diagnostic output into one static string while an object lives. The constructor
// empties the string and installs the sink; the destructor restores the previous sink, so nested
// captures share their text.
class DiagCapture {
public:
    DiagCapture() {
        clear();
        mPrevious = diagSetSink(&DiagCapture::sink);
    }
    ~DiagCapture() { diagSetSink(mPrevious); }
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    static std::string& text() {
        static std::string captured;
        return captured;
    }
    static void clear() { text().clear(); }

private:
    static void sink(const char* format, va_list args) {
        // Longer lines are cut to 511 characters.
        char line[512];
        std::vsnprintf(line, sizeof(line), format, args);
        text() += line;
    }

    DiagSink mPrevious;
};

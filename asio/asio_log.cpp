/*
 * Formats each log line into a 512-byte stack buffer, cutting text beyond 511 characters, and
 * hands it to OutputDebugStringA.
 */
#include "asio/asio_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win32/windows.h"

void asioLog(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA(text);
}

void asioReportUnavailable(const char* routine) { asioLog("ALERT %s is not available in this build\n", routine); }

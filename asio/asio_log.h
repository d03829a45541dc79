// The library's log lines: printf-style text to the debugger output (the
// machine's log), and the line of a call into a routine a later build step
// brings. Any thread; each line is formatted on the caller's stack.
#pragma once

void asioLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "ALERT <routine> is not available in this build"; the caller then answers
// an error or a neutral result, never a success that did not happen.
void asioReportUnavailable(const char* routine);

// Diagnostic lines of the code shared by the driver and the user-mode images.
// The shared code cannot call the driver's DbgPrint or the user side's
// OutputDebugString itself, so each image routes these lines to its own
// debugger output by installing a sink once at load, before any shared
// routine runs: the driver in its entry routine, the user-mode images when
// they are loaded. Without a sink the lines go to standard error, so none is
// lost while an image has not installed one.
#pragma once

#include <cstdarg>

// Receives a printf-style format with its arguments. The shared code uses
// only %d, %u, %x, %X and %s, which every image's formatter knows.
using DiagSink = void (*)(const char* format, va_list args);

// Installs the sink (null restores standard error) and returns the previous
// one (null for standard error). Safe against concurrent diagPrint calls.
DiagSink diagSetSink(DiagSink sink);

// Formats one diagnostic through the installed sink. Callable at any IRQL the
// installed sink supports; the driver's DbgPrint sink supports all of them.
void diagPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

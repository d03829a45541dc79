// Kernel debugger output. Lines go to the machine's debug sink, which tests
// read and the tools print.
#pragma once

#include <cstdarg>

#include "platform/kernel/nt.h"

// Formats: %s (8-bit text), %ws and %S (UTF-16 text), %wZ (UNICODE_STRING*),
// %c, %d, %i, %u, %x, %X, %p with flags, width, precision and the h, l, ll,
// I64 and z length modifiers. l is 32-bit as on Windows.
ULONG DbgPrint(PCSTR format, ...);
ULONG vDbgPrint(PCSTR format, va_list args);

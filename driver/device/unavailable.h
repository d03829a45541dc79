// The log line of a call into a routine that a later build step brings.
// The caller then answers an error or a neutral result, never a success that
// did not happen.
#pragma once

#include "platform/kernel/wdm.h"

inline void reportUnavailable(const char* routine) {
    DbgPrint("ALERT %s is not available in this build\n", routine);
}

// ASIO error codes as the published interface defines them, and the
// library's own code for a cancelled device request.
#pragma once

#include <cstdint>

using ASIOError = int32_t;

constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// The driver completed the request with STATUS_CANCELLED.
constexpr ASIOError RK_ERR_CANCELLED = -2000;

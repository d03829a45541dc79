// The driver's one wait routine with its IRQL rules, the sleep on top of it,
// and the synchronous URB submission.
#pragma once

#include "platform/kernel/wdm.h"

union _URB;

// Waits on a dispatcher object for `timeoutMs` (negative: without bound).
// Above PASSIVE_LEVEL only a zero-timeout poll at APC_LEVEL or DISPATCH_LEVEL
// is allowed; any other wait there is refused with a log line naming
// `caller` and answers STATUS_SUCCESS without waiting.
NTSTATUS KeWaitForEvent(PVOID object, LONG timeoutMs, int caller);
// Sleeps `ms` milliseconds at PASSIVE_LEVEL (STATUS_TIMEOUT); see above for
// higher levels.
NTSTATUS KeSleep(LONG ms);
// Sends the URB to the lower device and waits for it: 1 s, another 1 s, then
// cancels and waits for the cancellation. PASSIVE_LEVEL only. A request that
// was carried out answers STATUS_SUCCESS whatever its URB status: the caller
// reads that from the URB header.
NTSTATUS submitUrbSync(union _URB* urb, PDEVICE_OBJECT lowerDevice);

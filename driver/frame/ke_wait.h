// The driver's one wait routine with its IRQL rules, the sleep on top of it,
// the sending of an internal request to the lower device and the synchronous
// URB submission on top of that.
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
// Builds an internal device control with `argument` as its first argument,
// sends it to `lower` and answers what IoCallDriver answers (or
// STATUS_INSUFFICIENT_RESOURCES when no request can be built). `event` and
// `iosb` are the caller's, initialized here: its completion fills `iosb` and
// sets `event`, after which the I/O manager frees the request. `irp`, when
// given, receives the request for a caller that may cancel it while it is
// pending. PASSIVE_LEVEL only; the caller checks that and `lower`.
NTSTATUS sendInternalRequest(PDEVICE_OBJECT lower, ULONG code, PVOID argument, PKEVENT event, PIO_STATUS_BLOCK iosb,
                             PIRP* irp = nullptr);
// Sends the URB to the lower device and waits for it: 1 s, another 1 s, then
// cancels and waits for the cancellation. PASSIVE_LEVEL only. A request that
// was carried out answers STATUS_SUCCESS whatever its URB status: the caller
// reads that from the URB header.
NTSTATUS submitUrbSync(union _URB* urb, PDEVICE_OBJECT lowerDevice);

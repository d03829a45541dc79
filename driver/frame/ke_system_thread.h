// Starting a driver's system thread with a reference on its object, so that
// a stop can wait on the thread itself. At PASSIVE_LEVEL only.
#pragma once

#include "platform/kernel/wdm.h"

// Creates the thread and references its object. When the object cannot be
// referenced, `abandon(context)` tells the thread to end (it is left to do
// so, with nothing to wait on), the handle is closed and the status of the
// failed step is answered; on success the caller owns handle and object.
NTSTATUS startReferencedSystemThread(PKSTART_ROUTINE routine, PVOID context, void (*abandon)(PVOID context),
                                     HANDLE* handle, PKTHREAD* object);

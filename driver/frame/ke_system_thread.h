// Starting a driver's system thread with a reference on its object, so that
// a stop can wait on the thread itself. At PASSIVE_LEVEL only.
#pragma once

#include "platform/kernel/wdm.h"

// Creates the thread and references its object. `stop` and `wake` are the
// thread's own stop word and the event its loop waits on. When the object
// cannot be referenced, the stop word is set and the event signalled so that
// the thread ends at its next wait (it is left to do so, with nothing to wait
// on), the handle is closed and the status of the failed step is answered;
// on success the caller owns handle and object.
NTSTATUS startReferencedSystemThread(PKSTART_ROUTINE routine, PVOID context, UCHAR* stop, PKEVENT wake,
                                     HANDLE* handle, PKTHREAD* object);

// Named objects of user processes: machine-wide mutexes. A name lives as long
// as the object has a handle in some process; the last handle closed (by
// CloseHandle or by a process's rundown) takes the name away. A mutex whose
// owning thread ends is abandoned: its next acquirer gets it with
// STATUS_ABANDONED.
#pragma once

#include <string_view>

#include "platform/ipc/ipc.h"

namespace plat {

void onCreateMutex(ipc::Reader& request, ipc::Writer& reply);
void onReleaseMutex(ipc::Reader& request, ipc::Writer& reply);
// Whether a named object of that name exists now (names compare
// case-insensitively, as Win32 opens them).
bool namedObjectExists(std::u16string_view name);
void namedObjectsStart();

}  // namespace plat

// The registry as user processes reach it (RegOpenKeyEx and the rest): key
// handles of the kernel's Zw routines in the calling process's table, over
// the machine's store, so a process's rundown closes them. Predefined roots
// name the store's trees: HKEY_LOCAL_MACHINE is \REGISTRY\Machine.
#pragma once

#include "platform/ipc/ipc.h"

namespace plat {

void onRegOpenKey(ipc::Reader& request, ipc::Writer& reply);
void onRegSetValue(ipc::Reader& request, ipc::Writer& reply);
void onRegQueryValue(ipc::Reader& request, ipc::Writer& reply);
void onRegEnumKey(ipc::Reader& request, ipc::Writer& reply);
void onRegDeleteKey(ipc::Reader& request, ipc::Writer& reply);

}  // namespace plat

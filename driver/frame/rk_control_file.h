// RKControlFile: the driver's side of one \CONTROL open (the control panel's
// file): it links the open's KeFile (not owned) so that status notifications
// reach it. Created by RKDevice::openControlFile into one of the device's
// four control-file slots at the open, freed by RKDevice::closeControlFile
// at the close; both at PASSIVE_LEVEL under the dispatch mutex. Each holds
// one outstanding-I/O reference of the kernel device while it exists.
#pragma once

#include "driver/frame/ke_pool.h"

class KeFile;

class RKControlFile : public KePoolObject {
public:
    KeFile* mpKeFile = nullptr;
};

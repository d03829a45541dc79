// The configuration manager of a user process: device instance ids and
// parents, answered by the machine for the USB tree (its controller, hubs
// and the devices on their ports). Programs reach it as Windows programs do,
// by loading cfgmgr32.dll, or call it directly.
#pragma once

#include "platform/win32/windows.h"

using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using CONFIGRET = DWORD;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr ULONG MAX_DEVICE_ID_LEN = 200;

// The device instance id with its zero; CR_BUFFER_SMALL when it does not
// fit in `length` characters.
CONFIGRET CM_Get_Device_IDA(DEVINST devInst, PSTR buffer, ULONG length, ULONG flags);
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags);

using CM_Get_Device_IDA_Routine = CONFIGRET (*)(DEVINST, PSTR, ULONG, ULONG);
using CM_Get_Parent_Routine = CONFIGRET (*)(PDEVINST, DEVINST, ULONG);

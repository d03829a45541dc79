// Object manager of the kernel substitute: referenced objects, typed handles
// with granted access, per-process handle tables.
#pragma once

#include "platform/kernel/nt.h"

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

// As on Windows these are pointers to the type pointers: pass *PsThreadType.
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* PsProcessType;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};

// Checks the handle's type and that its granted access covers `access` (for
// a user-mode requester); takes a reference on success.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* info);
LONG_PTR ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

NTSTATUS ZwClose(HANDLE handle);
NTSTATUS ObCloseHandle(HANDLE handle, KPROCESSOR_MODE mode);

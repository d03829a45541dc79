// The substitute's side of the object manager: how its own object kinds are
// created, handled and counted. Driver code uses ob.h only.
#pragma once

#include "platform/kernel/ob.h"

namespace plat {

struct Process;

// A kind of object. Its delete routine runs when the last reference goes.
struct ObjectKind {
    const char* name;
    void (*deleteRoutine)(void* body);
    // Called when the last handle of the object is closed (before its
    // reference is dropped); may be null.
    void (*closeRoutine)(void* body);
};

// Creates an object of the kind with a zeroed body of `bodySize` bytes and one
// reference, which the caller owns. The body is preceded by a header that
// ObReferenceObject and ObDereferenceObject check.
// `counted` false keeps it out of the pool counts: for records the substitute
// keeps on its own account, such as the thread objects of threads it did not
// create.
void* obCreateObject(OBJECT_TYPE* type, size_t bodySize, bool counted = true);
OBJECT_TYPE* obTypeOf(const void* body);  // null for a pointer that is not an object
bool obIsObject(const void* body);
LONG_PTR obReferenceCount(const void* body);
// Takes a reference unless the last one has already gone (the object is then
// being deleted): for lists that the delete routine leaves under their lock.
bool obReferenceIfAlive(void* body);
// Open handles of the object in every table.
LONG_PTR obHandleCount(const void* body);

// Handle tables. Kernel handles (OBJ_KERNEL_HANDLE) live in the system table
// and carry the kernel-handle bit; other handles live in the current process's
// table. Inserting takes a reference for the handle.
NTSTATUS obInsertHandle(void* body, ACCESS_MASK granted, bool kernelHandle, HANDLE* handle);
// Looks a handle up without the access check; takes a reference.
NTSTATUS obLookupHandle(HANDLE handle, OBJECT_TYPE* type, void** body, ACCESS_MASK* granted);

// The kinds the substitute knows. Other kinds register themselves.
OBJECT_TYPE* obRegisterType(const ObjectKind& kind);
const char* obTypeName(const OBJECT_TYPE* type);

// Counts of live objects, for the machine's leak checks.
size_t obLiveObjects();

}  // namespace plat

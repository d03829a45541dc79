/*
 * Counts nested locks per thread on top of a Win32 mutex. A first lock waits on the handle and
 * stores the caller's id in mOwner; nested calls see that id and only change mDepth. The unlock
 * that brings mDepth to 0 gives the mutex back.
 */
#include "asio/mutex.h"

Mutex::~Mutex() { close(); }

bool Mutex::create(const char* name, bool initiallyOwned, bool failIfExists) {
    if (mHandle) return false;
    mOwner = 0;
    mDepth = 0;
    HANDLE h = CreateMutexA(nullptr, initiallyOwned ? TRUE : FALSE, name);
    if (!h) return false;
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (failIfExists && existed) {
        CloseHandle(h);
        return false;
    }
    mHandle = h;
    // An existing name is opened, not taken: only a new mutex starts owned.
    if (initiallyOwned && !existed) {
        mOwner = GetCurrentThreadId();
        mDepth = 1;
    }
    return true;
}

int Mutex::lock(int32_t timeoutMs) {
    if (!mHandle) return kFailed;
    uint32_t self = GetCurrentThreadId();
    // A thread stores only its own id here, so another thread's id, even a stale one, leads to the
    // wait.
    if (mOwner.load() == self) {
        ++mDepth;
        return kLocked;
    }
    DWORD r = WaitForSingleObject(mHandle, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
        mOwner = self;
        mDepth = 1;
        return kLocked;
    }
    return r == WAIT_TIMEOUT ? kTimedOut : kFailed;
}

void Mutex::unlock() {
    if (!mHandle || mOwner.load() != GetCurrentThreadId()) return;
    if (--mDepth > 0) return;
    mDepth = 0;
    // Cleared before ReleaseMutex; a later store could erase the id of the next owner.
    mOwner = 0;
    ReleaseMutex(mHandle);
}

void Mutex::close() {
    if (mHandle) CloseHandle(mHandle);
    mHandle = nullptr;
    mOwner = 0;
    mDepth = 0;
}

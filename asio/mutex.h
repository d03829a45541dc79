// A named Win32 mutex with its owner's nesting depth. The owning thread may
// lock again without waiting; only the unlock that matches its outermost
// lock releases the Win32 mutex, so operations that call one another under
// the mutex keep it until the outermost has finished. Safe for use from
// several threads (its purpose); create and close belong to one owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32/windows.h"

class Mutex {
public:
    Mutex() = default;
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // False when a handle is already held, or when `failIfExists` is set and
    // the name existed. Initially owned: the calling thread owns it.
    bool create(const char* name, bool initiallyOwned, bool failIfExists);
    // 0: the caller holds it (acquired, abandoned by a dead owner, or
    // already its own); 1: failure or no handle; 2: timeout. -1 = infinite.
    int lock(int32_t timeoutMs);
    // Nothing without a handle or from a thread that does not own it.
    void unlock();
    void close();

    HANDLE handle() const { return mHandle; }
    uint32_t owner() const { return mOwner.load(); }

    static constexpr int kLocked = 0, kFailed = 1, kTimedOut = 2;

private:
    HANDLE mHandle = nullptr;
    std::atomic<uint32_t> mOwner{0};  // read by every thread that locks
    int32_t mDepth = 0;               // touched only by the owner
};

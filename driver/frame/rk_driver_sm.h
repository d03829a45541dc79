// RkDriverSM: the device's shared memory. Its head (the interface version and
// the driver's input sample ring) lies in pages that are mapped into a
// client's process on request; the kernel-only part (the pages' descriptor
// and the plain files' slots) is a separate non-paged object, so a client
// mapping never covers a byte of it. Created at device initialisation and
// terminated at shutdown; holds the input ring for the device's whole life.
#pragma once

#include "common/audio_sm.h"
#include "driver/frame/ke_pool.h"
#include "platform/kernel/wdm.h"

constexpr ULONG RK_INTERFACE_VERSION = 0x001FFD10;  // 2,096,400

// The part of the shared memory that clients see.
struct RkDriverSMHead {
    uint32_t version;  // RK_INTERFACE_VERSION
    uint32_t reserved;
    AudioSM input;     // the driver's input ring
};
static_assert(offsetof(RkDriverSMHead, input) == 8);
static_assert(sizeof(RkDriverSMHead) == 528576);

class RkDriverSM : public KePoolObject {
public:
    static constexpr ULONG kHeadBytes = sizeof(RkDriverSMHead);

    // The block, or null with a log line.
    static RkDriverSM* create();
    // Accepts null (logged).
    static void term(RkDriverSM* block);

    RkDriverSMHead* head() const { return mHead; }
    AudioSM* inputRing() const { return &mHead->input; }
    PMDL pages() const { return mPages; }

private:
    RkDriverSMHead* mHead = nullptr;
    PMDL mPages = nullptr;
};

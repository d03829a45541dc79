// RKSubDeviceExtension: the extension of the driver's two child devices (the
// audio adapter and the MIDI device), physical device objects below the
// function device. The parent creates them at start and deletes them at its
// removal; outside drivers bind to them by their hardware ids. Their Plug and
// Play requests arrive through the parent's dispatch routine under the
// parent's dispatch lock.
#pragma once

#include "platform/kernel/wdm.h"

class RKKernelDevice;

struct RKSubDeviceExtension {
    static constexpr ULONG kExtensionSize = 552;

    // Fills the extension of a new child device object and references it.
    // With vendor id, product id and interface number all 0 the hardware id
    // is `text`; otherwise it is built from the ids ("USB\VID_xxxx&PID_xxxx",
    // "&MI_nn" or, in the long form, "&MIDI_nn").
    void init(RKKernelDevice* parent, PDEVICE_OBJECT device, USHORT vendorId, USHORT productId, UCHAR interfaceNumber,
              const char* text, const char* description, bool longForm, bool qvTrait);
    // PASSIVE_LEVEL: releases the reference and deletes the device object.
    void removeDevice();
    RKKernelDevice* parent() const { return mParent; }
    PDEVICE_OBJECT deviceObject() const { return mDevice; }
    bool isStarted() const { return mStarted != 0; }
    bool isPoweredDown() const { return mPoweredDown != 0; }
    bool isRemoved() const { return mRemoved != 0; }
    bool isReported() const { return mReported != 0; }
    void setStarted(bool started, bool poweredDown);
    void setReported(bool reported) { mReported = reported ? 1 : 0; }
    bool isMidi() const;

    // The child's Plug and Play request; completes it.
    NTSTATUS processPnPIrp(PIRP irp);

    UCHAR mRemoved;
    UCHAR mForwardingHeld;
    RKKernelDevice* mParent;
    PDEVICE_OBJECT mDevice;
    KSPIN_LOCK mLock;
    UCHAR mStarted;
    UCHAR mPoweredDown;
    UCHAR mReported;
    char mHardwareId[256];
    char mDescription[256];
};
static_assert(sizeof(RKSubDeviceExtension) <= RKSubDeviceExtension::kExtensionSize);

// The child of a device object, or null for another kind.
RKSubDeviceExtension* subDeviceOf(PDEVICE_OBJECT device);

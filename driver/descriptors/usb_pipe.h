// One endpoint of an alternate setting.
//
// Owned by the pipe list of its USBInterface (the alternate setting); the
// owner pointer is not referenced. Built by USBInterface::parse at device
// start under the device's dispatch mutex; afterwards only read, except the
// USBD pipe handle and the bookkeeping values that select configuration
// stores while that configuration is selected.
#pragma once

#include "common/descriptor_reader.h"
#include "common/descriptor_snapshot.h"
#include "driver/frame/ke_ref.h"
#include "platform/usb/usb.h"

class USBInterface;

class USBPipe : public KeRefObject {
public:
    // Synchronisation type, bmAttributes bits 2-3.
    enum SyncType : uint32_t { kSyncNone = 0, kSyncAsynchronous = 1, kSyncAdaptive = 2, kSyncSynchronous = 3 };

    explicit USBPipe(USBInterface* owner) : mOwner(owner) {}

    // Reads one standard endpoint descriptor (7 or 9 bytes) and, after a
    // 9-byte one, the class-specific endpoint descriptor that follows it.
    // Fails for another length (the descriptor is still consumed, by its
    // length when that is at least 2), another type, or an isochronous data
    // endpoint whose bInterval is neither 1 nor 4.
    virtual bool parse(DescriptorReader& reader);
    void clear();

    uint8_t address() const { return mEndpointAddress; }
    uint8_t endpointNumber() const { return mEndpointNumber; }
    uint8_t attributes() const { return mAttributes; }
    uint16_t rawMaxPacketSize() const { return mRawMaxPacketSize; }
    uint16_t transactions() const { return mTransactions; }  // per microframe, 1 to 3
    uint16_t maxPacketSize() const { return mMaxPacketSize; }
    uint8_t interval() const { return mInterval; }
    uint8_t refresh() const { return mRefresh; }
    uint8_t synchAddress() const { return mSynchAddress; }
    uint32_t syncType() const { return mSyncType; }
    uint32_t classAttributes() const { return mClassAttributes; }  // sampling-frequency, pitch control
    bool maxPacketsOnly() const { return mMaxPacketsOnly != 0; }
    uint8_t lockDelayUnits() const { return mLockDelayUnits; }
    uint16_t lockDelay() const { return mLockDelay; }
    USBInterface* owner() const { return mOwner; }

    bool isIn() const { return (mEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0; }
    uint8_t transferType() const { return mAttributes & USB_ENDPOINT_TYPE_MASK; }

    // Audio data endpoints carry more than 32 bytes a packet; 3- and 4-byte
    // feedback and keep-alive endpoints do not.
    static constexpr uint16_t kDataPacketThreshold = 32;
    bool isIsoInData() const { return isIsochronous() && isIn() && mMaxPacketSize > kDataPacketThreshold; }
    bool isIsoOutData() const { return isIsochronous() && !isIn() && mMaxPacketSize > kDataPacketThreshold; }
    bool isIsoOutInRange(uint16_t low, uint16_t high) const {
        return isIsochronous() && !isIn() && low <= mMaxPacketSize && mMaxPacketSize <= high;
    }
    bool isInterruptIn() const { return transferType() == USB_ENDPOINT_TYPE_INTERRUPT && isIn(); }
    bool isInterruptOut() const { return transferType() == USB_ENDPOINT_TYPE_INTERRUPT && !isIn(); }
    bool isBulkIn() const { return transferType() == USB_ENDPOINT_TYPE_BULK && isIn(); }
    bool isBulkOut() const { return transferType() == USB_ENDPOINT_TYPE_BULK && !isIn(); }

    // Fills one endpoint entry of the description record.
    void summarize(EndpointSummary& entry) const;

    // Set by select configuration; valid while that configuration is selected.
    USBD_PIPE_HANDLE handle() const { return mHandle; }
    void setHandle(USBD_PIPE_HANDLE handle) { mHandle = handle; }
    // Bookkeeping of select configuration; never sent to the device.
    ULONG maxTransferSize() const { return mMaxTransferSize; }
    void setMaxTransferSize(ULONG bytes) { mMaxTransferSize = bytes; }
    // A pipe whose transfers the driver limits below the descriptor's size
    // (the auxiliary MIDI pipe of the bulk family).
    void setMaxPacketSize(uint16_t bytes) { mMaxPacketSize = bytes; }

private:
    bool isIsochronous() const { return transferType() == USB_ENDPOINT_TYPE_ISOCHRONOUS; }
    void parseClassSpecific(DescriptorReader& reader);

    uint8_t mEndpointAddress = 0;
    uint8_t mEndpointNumber = 0;
    uint8_t mAttributes = 0;
    uint16_t mRawMaxPacketSize = 0;
    uint16_t mTransactions = 0;
    uint16_t mMaxPacketSize = 0;
    uint8_t mInterval = 0;
    uint8_t mRefresh = 0;
    uint8_t mSynchAddress = 0;
    uint32_t mSyncType = kSyncNone;
    uint32_t mClassAttributes = 0;
    uint8_t mMaxPacketsOnly = 0;
    uint8_t mLockDelayUnits = 0;
    uint16_t mLockDelay = 0;
    USBInterface* mOwner;
    USBD_PIPE_HANDLE mHandle = nullptr;
    ULONG mMaxTransferSize = 0;
};

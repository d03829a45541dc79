#include "driver/descriptors/usb_pipe.h"

namespace {

constexpr uint8_t kShortEndpointLength = 7;  // USB 2.0 endpoint descriptor
constexpr uint8_t kAudioEndpointLength = 9;  // USB Audio 1.0 adds bRefresh and bSynchAddress
// The class-specific endpoint descriptor (USB Audio 1.0, 4.6.1.2): bLength,
// type, subtype, bmAttributes, bLockDelayUnits, wLockDelay.
constexpr uint8_t kClassEndpointFieldsLength = 5;  // up to bLockDelayUnits
constexpr uint8_t kClassEndpointFullLength = 7;
constexpr uint8_t kMaxPacketsOnlyBit = 0x80;
constexpr uint8_t kClassControlsMask = 0x03;

// Transactions per microframe: wMaxPacketSize bits 11 and up give the extra
// transactions (USB 2.0, 9.6.6); at most 3.
uint16_t transactionsOf(uint16_t raw) {
    uint16_t n = static_cast<uint16_t>((raw >> 11) + 1);
    return n > 3 ? 3 : n;
}

}  // namespace

void USBPipe::clear() {
    mEndpointAddress = mEndpointNumber = mAttributes = 0;
    mRawMaxPacketSize = mTransactions = mMaxPacketSize = 0;
    mInterval = mRefresh = mSynchAddress = 0;
    mSyncType = kSyncNone;
    mClassAttributes = 0;
    mMaxPacketsOnly = 0;
    mLockDelayUnits = 0;
    mLockDelay = 0;
}

bool USBPipe::parse(DescriptorReader& reader) {
    clear();
    const uint8_t length = reader.readByte();
    if (length != kShortEndpointLength && length != kAudioEndpointLength) {
        // Skip the rest of it so the descriptors behind it still parse.
        if (length >= 2) reader.skip(length - 1u);
        return false;
    }
    if (reader.readByte() != USB_ENDPOINT_DESCRIPTOR_TYPE) return false;

    mEndpointAddress = reader.readByte();
    mEndpointNumber = mEndpointAddress & 0x0F;
    mAttributes = reader.readByte();
    mSyncType = (mAttributes & USB_ENDPOINT_SYNC_MASK) >> 2;
    mRawMaxPacketSize = reader.readWord();
    mTransactions = transactionsOf(mRawMaxPacketSize);
    mMaxPacketSize = mRawMaxPacketSize & 0x7FF;
    mInterval = reader.readByte();

    if (length == kAudioEndpointLength) {
        mRefresh = reader.readByte();
        mSynchAddress = reader.readByte();
        if (reader.peek(1) == USB_CS_ENDPOINT_DESCRIPTOR_TYPE) parseClassSpecific(reader);
    } else {
        mMaxPacketsOnly = 1;
    }

    if (isIsoInData() || isIsoOutData()) return mInterval == 1 || mInterval == 4;
    return true;
}

void USBPipe::parseClassSpecific(DescriptorReader& reader) {
    const uint8_t length = reader.peek(0);
    if (length < kClassEndpointFieldsLength) {
        // Too short to hold the fields: consumed whole, fields left 0.
        reader.skip(length < 2 ? 2u : length);
        return;
    }
    reader.readByte();  // bLength
    reader.readByte();  // bDescriptorType
    reader.readByte();  // bDescriptorSubtype
    const uint8_t attributes = reader.readByte();
    mClassAttributes = attributes & kClassControlsMask;
    mMaxPacketsOnly = (attributes & kMaxPacketsOnlyBit) ? 1 : 0;
    mLockDelayUnits = reader.readByte();
    if (length >= kClassEndpointFullLength) {
        mLockDelay = reader.readWord();
        reader.skip(length - kClassEndpointFullLength);
    } else if (length == kClassEndpointFullLength - 1) {
        reader.readByte();
    }
}

void USBPipe::summarize(EndpointSummary& entry) const {
    entry.maxPacketSize = mRawMaxPacketSize;
    entry.address = mEndpointAddress;
}

/*
 * Turns a configuration descriptor set into header fields, a list of interface objects and a raw
 * copy of the bytes. parse does this in one pass: the header first, then one USBInterface for each
 * interface descriptor it meets, then the copy. The find methods search the list and return
 * pointers to objects the list still owns, so these must not be used after another parse.
 * summarize reports from the same fields and list.
 */
#include "driver/descriptors/usb_configuration.h"

#include <cstring>

#include "driver/frame/ke_pool.h"

namespace {
constexpr uint8_t kConfigurationDescriptorLength = 9;
}

USBConfiguration::~USBConfiguration() { freeRaw(); }

void USBConfiguration::freeRaw() {
    // poolFree needs the size that was allocated, so mRaw and mRawLength must change together.
    if (mRaw) poolFree(mRaw, mRawLength);
    mRaw = nullptr;
    mRawLength = 0;
}

// Leaves the interface list alone, which is why parse empties it separately.
void USBConfiguration::clear() {
    mTotalLength = 0;
    m_uNumInterfaces = m_uConfigurationValue = m_uConfiguration = m_uAttributes = m_uMaxPower = 0;
    freeRaw();
}

// An interface association descriptor is skipped when the descriptor after
// it can still be read.
void USBConfiguration::skipAssociation(DescriptorReader& reader) const {
    const uint8_t length = reader.peek(0);
    // An association of 8 bytes needs 10 remaining: itself plus the length and type bytes of the
    // next descriptor, which the loop in parse looks at.
    if (reader.peek(1) == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && reader.remaining() >= length + 2u)
        reader.skip(length);
}

bool USBConfiguration::parse(DescriptorReader& reader, const RKDeviceId& deviceId) {
    clear();
    mInterfaces.clearAndDelete();
    const uint8_t length = reader.readByte();
    if (length < kConfigurationDescriptorLength) return false;
    if (reader.readByte() != USB_CONFIGURATION_DESCRIPTOR_TYPE) return false;
    mTotalLength = reader.readWord();
    m_uNumInterfaces = reader.readByte();
    m_uConfigurationValue = reader.readByte();
    m_uConfiguration = reader.readByte();
    m_uAttributes = reader.readByte();
    m_uMaxPower = reader.readByte();
    // Steps over header bytes beyond the nine known ones; the length check above keeps this
    // difference from going negative.
    reader.skip(length - kConfigurationDescriptorLength);

    skipAssociation(reader);
    while (reader.remaining() > 0 && reader.peek(1) == USB_INTERFACE_DESCRIPTOR_TYPE) {
        auto* interface = new USBInterface(this, nullptr);
        if (!interface) break;
        // Once added, the interface belongs to the list; one that fails to parse or is not added
        // is deleted here, and the loop goes on.
        if (!(interface->parse(reader, deviceId) && mInterfaces.add(interface))) delete interface;
        skipAssociation(reader);
    }

    // The copy covers the stated total length, but never more than the
    // reader holds.
    const uint32_t rawLength = mTotalLength < reader.length() ? mTotalLength : reader.length();
    // The copy is optional to parse: if the allocation fails, rawData stays null, rawLength stays
    // 0 and parse still succeeds.
    if (rawLength && reader.data()) {
        mRaw = static_cast<uint8_t*>(poolAlloc(rawLength));
        if (mRaw) {
            std::memcpy(mRaw, reader.data(), rawLength);
            mRawLength = rawLength;
        }
    }
    return true;
}

template <class Predicate>
USBInterface* USBConfiguration::findFirst(Predicate predicate) const {
    for (int i = 0; i < mInterfaces.count(); ++i)
        if (predicate(*interfaceAt(i))) return interfaceAt(i);
    return nullptr;
}

USBInterface* USBConfiguration::findInterface(uint8_t number) const {
    return findFirst([number](const USBInterface& i) { return i.number() == number; });
}

USBInterface* USBConfiguration::findAlternateSetting(uint8_t number, uint8_t alternate) const {
    USBInterface* interface = findInterface(number);
    return interface ? interface->findAlternateSetting(alternate) : nullptr;
}

USBInterface* USBConfiguration::findAudioControlInterface() const {
    return findFirst([](const USBInterface& i) { return i.isAudioControl(); });
}

USBInterface* USBConfiguration::findAudioStreamingInInterface() const {
    return findFirst([](const USBInterface& i) { return i.isAudioStreamingIn(); });
}

USBInterface* USBConfiguration::findAudioStreamingOutInterface() const {
    return findFirst([](const USBInterface& i) { return i.isAudioStreamingOut(); });
}

USBInterface* USBConfiguration::findHidInterface() const {
    return findFirst([](const USBInterface& i) { return i.isHid(); });
}

USBInterface* USBConfiguration::findVendorSpecificInterface() const {
    return findFirst([](const USBInterface& i) { return i.isVendorSpecific(); });
}

USBInterface* USBConfiguration::findMidiStreamingInterface() const {
    return findFirst([](const USBInterface& i) { return i.isMidiStreaming(); });
}

void USBConfiguration::summarize(ConfigurationSummary& summary, const RKDeviceId& deviceId) const {
    const int count = m_uNumInterfaces < kSnapshotMaxInterfaces ? m_uNumInterfaces : kSnapshotMaxInterfaces;
    summary.interfaceCount = static_cast<uint8_t>(count);
    summary.configurationString = m_uConfiguration;
    summary.configurationValue = m_uConfigurationValue;
    for (int i = 0; i < count; ++i) {
        // Looks up by interface number, not list position. A number without an interface leaves
        // its entry as the caller passed it.
        const USBInterface* interface = findInterface(static_cast<uint8_t>(i));
        if (interface) interface->summarize(summary.interfaces[i], deviceId);
    }
}

// One configuration of the attached device, parsed from its whole
// configuration descriptor set.
//
// Ownership: descriptor intake creates one per configuration descriptor at
// each device start and keeps it in the device's configuration list; it holds
// its interfaces (alternate setting 0 objects) and a raw copy of the set,
// which select configuration hands to the USBD configuration routines.
// Deleting it deletes the tree. Built under the device's dispatch mutex at
// PASSIVE_LEVEL; afterwards only read, except by intake's fix-ups.
#pragma once

#include "common/descriptor_reader.h"
#include "common/descriptor_snapshot.h"
#include "common/rk_device_id.h"
#include "driver/descriptors/usb_interface.h"
#include "driver/frame/ke_ref.h"
#include "platform/usb/usb.h"

class USBConfiguration : public KeRefObject {
public:
    USBConfiguration() = default;
    ~USBConfiguration() override;

    // The reader stands at a configuration descriptor and spans exactly the
    // configuration descriptor set. Parses the interfaces that follow it
    // (skipping interface association descriptors before and between them)
    // and keeps a copy of the set, at most as many bytes as the reader holds.
    // Fails for a bLength below 9 or a type other than 2.
    bool parse(DescriptorReader& reader, const RKDeviceId& deviceId);
    // Header bytes zero, raw copy freed.
    void clear();

    uint8_t numInterfaces() const { return m_uNumInterfaces; }
    uint8_t configurationValue() const { return m_uConfigurationValue; }
    uint8_t configurationString() const { return m_uConfiguration; }
    uint8_t attributes() const { return m_uAttributes; }
    uint8_t maxPower() const { return m_uMaxPower; }
    uint16_t totalLength() const { return mTotalLength; }  // as the descriptor states it

    const uint8_t* rawData() const { return mRaw; }
    uint32_t rawLength() const { return mRawLength; }

    int interfaceCount() const { return mInterfaces.count(); }
    USBInterface* interfaceAt(int index) const { return static_cast<USBInterface*>(mInterfaces.get(index)); }
    USBInterface* findInterface(uint8_t number) const;
    // That alternate setting of the interface with that number, or null
    // (USBInterface::findAlternateSetting).
    USBInterface* findAlternateSetting(uint8_t number, uint8_t alternate) const;
    USBInterface* findAudioControlInterface() const;
    USBInterface* findAudioStreamingInInterface() const;
    USBInterface* findAudioStreamingOutInterface() const;
    USBInterface* findHidInterface() const;
    USBInterface* findVendorSpecificInterface() const;
    USBInterface* findMidiStreamingInterface() const;

    // Fills one configuration summary of the description record: at most 16
    // interfaces, entry i from the interface whose number is i.
    void summarize(ConfigurationSummary& summary, const RKDeviceId& deviceId) const;

    // Set by select configuration; valid while it stays selected.
    USBD_CONFIGURATION_HANDLE handle() const { return mHandle; }
    void setHandle(USBD_CONFIGURATION_HANDLE handle) { mHandle = handle; }

private:
    template <class Predicate>
    USBInterface* findFirst(Predicate predicate) const;
    void skipAssociation(DescriptorReader& reader) const;
    void freeRaw();

    KeRefList mInterfaces;
    USBD_CONFIGURATION_HANDLE mHandle = nullptr;
    uint8_t* mRaw = nullptr;
    uint32_t mRawLength = 0;
    uint16_t mTotalLength = 0;
    uint8_t m_uNumInterfaces = 0;
    uint8_t m_uConfigurationValue = 0;
    uint8_t m_uConfiguration = 0;
    uint8_t m_uAttributes = 0;
    uint8_t m_uMaxPower = 0;
};

// An interface, or one alternate setting of it, of a USB configuration.
//
// Ownership: the object for alternate setting 0 lives in the interface list
// of its USBConfiguration and holds the other alternate settings in its
// alternates list; each object holds its endpoints, class-specific copies and
// HID descriptors. Each object lives in exactly one list of its parent and
// deleting it deletes what it holds (members still referenced elsewhere
// survive) and frees its raw copy. The owner configuration and the parent
// interface are not referenced.
//
// The tree is built and changed only during device start or configuration,
// on the thread that holds the device's dispatch mutex, at PASSIVE_LEVEL
// (parsing allocates non-paged pool); afterwards configuration and streaming
// only read it. No locks; reference counts change without interlocks.
#pragma once

#include "common/descriptor_reader.h"
#include "common/descriptor_snapshot.h"
#include "common/rk_device_id.h"
#include "driver/descriptors/usb_audio_control.h"
#include "driver/descriptors/usb_audio_streaming.h"
#include "driver/descriptors/usb_hid_descriptor.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/frame/ke_ref.h"
#include "platform/usb/usb.h"

class USBConfiguration;

class USBInterface : public KeRefObject {
public:
    USBInterface(USBConfiguration* owner, USBInterface* parent) : mOwner(owner), mParent(parent) {}
    ~USBInterface() override;

    // Parses the interface descriptor at the reader and everything up to the
    // next interface: endpoints, class-specific and HID descriptors and, for
    // alternate setting 0, the alternate settings of the same interface
    // number. An alternate setting always ends at the next interface
    // descriptor. Fails for a bLength below 9 or a type other than 4.
    bool parse(DescriptorReader& reader, const RKDeviceId& deviceId);
    // Header bytes zero, every list cleared, raw copy freed.
    void clear();

    USBConfiguration* getConfiguration() const { return mOwner; }
    USBInterface* parent() const { return mParent; }
    const RKDeviceId& deviceId() const { return mDeviceId; }

    uint8_t number() const { return m_uNumber; }
    uint8_t alternateSetting() const { return mNumAlternate; }
    uint8_t numEndpoints() const { return m_uNumEndpoints; }
    uint8_t interfaceClass() const { return m_uClass; }
    uint8_t interfaceSubclass() const { return m_uSubclass; }
    uint8_t interfaceProtocol() const { return m_uProtocol; }
    uint8_t stringIndex() const { return m_uStringIndex; }

    // Fix-ups of descriptor intake rewrite these codes in the model.
    void setInterfaceClass(uint8_t value) { m_uClass = value; }
    void setInterfaceSubclass(uint8_t value) { m_uSubclass = value; }
    void setInterfaceProtocol(uint8_t value) { m_uProtocol = value; }
    void setNumEndpoints(uint8_t value) { m_uNumEndpoints = value; }
    // class := 1 (audio), subclass := 2 (audio streaming).
    void markAsAudioStreaming();

    // The bytes this object's parse consumed (nested alternates included).
    const uint8_t* rawData() const { return mRaw; }
    uint32_t rawLength() const { return mRawLength; }
    const DescriptorReader& rawReader() const { return mRawReader; }

    int alternateCount() const { return mAlternates.count(); }
    int pipeCount() const { return mPipes.count(); }
    int formatDescriptorCount() const { return mAudioStreaming.count(); }
    int audioControlCount() const { return mAudioControl.count(); }
    int hidDescriptorCount() const { return mHidDescriptors.count(); }
    USBInterface* alternateAt(int index) const { return static_cast<USBInterface*>(mAlternates.get(index)); }
    USBPipe* pipeAt(int index) const { return static_cast<USBPipe*>(mPipes.get(index)); }
    USBAudioStreaming* formatDescriptorAt(int index) const {
        return static_cast<USBAudioStreaming*>(mAudioStreaming.get(index));
    }
    USBAudioControl* audioControlAt(int index) const { return static_cast<USBAudioControl*>(mAudioControl.get(index)); }
    USBHidDescriptor* hidDescriptorAt(int index) const {
        return static_cast<USBHidDescriptor*>(mHidDescriptors.get(index));
    }

    // The first alternate in the list with that number; for 0 the object
    // itself when its own alternate number is 0; else null.
    USBInterface* findAlternateSetting(uint8_t alternate) const;
    USBPipe* findPipeByAddress(uint8_t address) const;

    bool isAudioControl() const { return m_uClass == USB_CLASS_AUDIO && m_uSubclass == USB_SUBCLASS_AUDIOCONTROL; }
    bool isAudioStreaming() const { return m_uClass == USB_CLASS_AUDIO && m_uSubclass == USB_SUBCLASS_AUDIOSTREAMING; }
    // Audio streaming, and this object or one of its alternates has an
    // isochronous IN (OUT) data pipe.
    bool isAudioStreamingIn() const;
    bool isAudioStreamingOut() const;
    bool isMidiStreaming() const { return m_uClass == USB_CLASS_AUDIO && m_uSubclass == USB_SUBCLASS_MIDISTREAMING; }
    bool isHid() const { return m_uClass == USB_CLASS_HID && m_uSubclass == 0; }
    bool isVendorSpecific() const { return m_uClass == USB_CLASS_VENDOR; }

    USBPipe* findIsoInDataPipe() const;
    USBPipe* findIsoOutDataPipe() const;
    // The keep-alive pipe is looked up with (4, 4).
    USBPipe* findIsoOutPipeInRange(uint16_t low, uint16_t high) const;
    USBPipe* findInterruptInPipe() const;
    USBPipe* findInterruptOutPipe() const;
    USBPipe* findBulkInPipe() const;
    // Endpoint number 0 takes any bulk OUT pipe.
    USBPipe* findBulkOutPipe(uint8_t endpointNumber) const;

    // The first setting of this audio-streaming interface (this object,
    // then its alternates in order) that carries the format; null for an
    // interface that is not audio streaming.
    USBInterface* findAlternateForFormat(uint32_t rate, uint32_t channels, uint32_t bits,
                                         const RKDeviceId& deviceId) const;
    // Some Format Type I descriptor of this one setting has exactly these
    // bits and channels and covers the rate (a discrete list as summarized,
    // or a continuous range). A rate of 0 matches no discrete entry: cleared
    // rates are 0.
    bool matchesFormat(uint32_t rate, uint32_t channels, uint32_t bits, const RKDeviceId& deviceId) const;

    // The audio-streaming descriptor at the index; index 0 of an empty list
    // creates and adds an empty one. Null otherwise or without memory.
    USBAudioStreaming* getOrAddFormatDescriptor(int index);
    // A new empty descriptor appended to the list, or null.
    USBAudioStreaming* addFormatDescriptor();

    // Fills one interface summary of the description record.
    void summarize(InterfaceSummary& summary, const RKDeviceId& deviceId) const;
    // Fills an alternate summary from the first Format Type I descriptor at
    // or after startIndex and answers its index, or -1 when there is none
    // (the format part is then left as it was).
    int summarizeFormat(AlternateSummary& summary, const RKDeviceId& deviceId, int startIndex) const;

    // Set by the interface selection of configure-device for an additional
    // (non-audio) interface.
    bool isExtraInterface() const { return mExtraInterface != 0; }
    void setExtraInterface(bool extra) { mExtraInterface = extra ? 1 : 0; }
    // Set by select configuration; valid while that configuration is selected.
    USBD_INTERFACE_HANDLE handle() const { return mHandle; }
    void setHandle(USBD_INTERFACE_HANDLE handle) { mHandle = handle; }

private:
    void parseBody(DescriptorReader& reader);
    void parseAlternate(DescriptorReader& reader);
    void parseClassSpecific(DescriptorReader& reader);
    template <class T>
    void parseInto(KeRefList& list, T* object, DescriptorReader& reader);
    // The first pipe of this setting that the predicate takes, or null.
    template <class Predicate>
    USBPipe* findFirstPipe(Predicate predicate) const;
    // Some pipe of this setting or of one of its alternates is taken.
    template <class Predicate>
    bool anySettingHasPipe(Predicate predicate) const;
    void applyDuplicateRule(USBInterface* added);
    void freeRaw();

    USBConfiguration* mOwner;
    USBInterface* mParent;
    KeRefList mAudioControl;
    KeRefList mAudioStreaming;
    KeRefList mAlternates;
    KeRefList mPipes;
    KeRefList mHidDescriptors;
    DescriptorReader mRawReader;
    uint8_t* mRaw = nullptr;
    uint32_t mRawLength = 0;
    USBD_INTERFACE_HANDLE mHandle = nullptr;
    uint8_t m_uNumber = 0;
    uint8_t mNumAlternate = 0;
    uint8_t m_uNumEndpoints = 0;
    uint8_t m_uClass = 0;
    uint8_t m_uSubclass = 0;
    uint8_t m_uProtocol = 0;
    uint8_t m_uStringIndex = 0;
    uint8_t mExtraInterface = 0;
    RKDeviceId mDeviceId = {};
};

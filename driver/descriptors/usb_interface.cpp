/*
 * Turns a run of USB descriptor bytes into a tree: an object for a setting holds its pipes,
 * class-specific and HID descriptors, and further settings nest under setting 0. parse reads the
 * header, parseBody dispatches on the type byte of what follows, and parseInto fills the lists,
 * all through one reader whose position tells the next parser where to begin. A newly nested
 * setting is checked at once against those already held, and one may be dropped. Rate matching,
 * the duplicate check and the interface summary all reach formats through summarizeFormat.
 */
#include "driver/descriptors/usb_interface.h"

#include <cstring>

#include "driver/frame/ke_pool.h"

namespace {
constexpr uint8_t kInterfaceDescriptorLength = 9;
// The duplicate rule compares at most this many endpoints.
constexpr int kComparedEndpoints = kSnapshotMaxEndpoints;

// A descriptor length of 0 would leave the reader where it is, so it counts as 1 and the parsing
// loop still moves on.
uint32_t atLeastOne(uint8_t length) { return length ? length : 1u; }

bool listsOneDiscreteRate(const FormatSummary& format) { return !format.continuous && format.rateCount == 1; }
}  // namespace

// The raw copy is a plain pool block that belongs to no list, so it has to be released here.
USBInterface::~USBInterface() { freeRaw(); }

void USBInterface::freeRaw() {
    // poolFree takes the size as well, so mRawLength must hold the allocated size until this call;
    // the reader over the block is cleared along with it.
    if (mRaw) poolFree(mRaw, mRawLength);
    mRaw = nullptr;
    mRawLength = 0;
    mRawReader.clear();
}

// The device id, the USBD handle and the extra-interface mark are not touched here.
void USBInterface::clear() {
    m_uNumber = mNumAlternate = m_uNumEndpoints = 0;
    m_uClass = m_uSubclass = m_uProtocol = m_uStringIndex = 0;
    mAudioControl.clearAndDelete();
    mAudioStreaming.clearAndDelete();
    mAlternates.clearAndDelete();
    mPipes.clearAndDelete();
    mHidDescriptors.clearAndDelete();
    freeRaw();
}

void USBInterface::markAsAudioStreaming() {
    m_uClass = USB_CLASS_AUDIO;
    m_uSubclass = USB_SUBCLASS_AUDIOSTREAMING;
}

bool USBInterface::parse(DescriptorReader& reader, const RKDeviceId& deviceId) {
    // Clearing first means that a failed parse leaves an empty object, not the contents of an
    // earlier one.
    clear();
    mDeviceId = deviceId;
    const uint32_t start = reader.position();
    const uint8_t length = reader.readByte();
    if (length < kInterfaceDescriptorLength) {
        // Too short for its fields: passed over by its own length, so the
        // descriptor after it is read as itself.
        if (length >= 2) reader.skip(length - 1u);
        return false;
    }
    if (reader.readByte() != USB_INTERFACE_DESCRIPTOR_TYPE) return false;
    m_uNumber = reader.readByte();
    mNumAlternate = reader.readByte();
    m_uNumEndpoints = reader.readByte();
    m_uClass = reader.readByte();
    m_uSubclass = reader.readByte();
    m_uProtocol = reader.readByte();
    m_uStringIndex = reader.readByte();
    // A header longer than nine bytes has its tail passed over: with a length of 11, two bytes are
    // skipped and the body starts right behind them.
    reader.skip(length - kInterfaceDescriptorLength);

    parseBody(reader);

    // Measured only after the body is parsed, so the copy spans the header and all that parseBody
    // consumed.
    const uint32_t consumed = reader.position() - start;
    mRaw = static_cast<uint8_t*>(poolAlloc(consumed));
    // The copy is optional: without memory the parse still succeeds, and rawData stays null with a
    // length of 0.
    if (mRaw) {
        std::memcpy(mRaw, reader.data() + start, consumed);
        mRawLength = consumed;
        mRawReader.reset(mRaw, mRawLength);
    }
    return true;
}

void USBInterface::parseBody(DescriptorReader& reader) {
    while (reader.remaining() > 0) {
        // Length and type are only peeked at, because the parser chosen below reads the descriptor
        // again from its first byte.
        const uint8_t length = reader.peek(0);
        switch (reader.peek(1)) {
            case 0:
                reader.skip(atLeastOne(length));
                break;
            case USB_INTERFACE_DESCRIPTOR_TYPE:
                // Only alternate setting 0 collects the alternates of its own
                // number; an alternate ends here, so repeated "alternate 0"
                // descriptors cannot nest.
                if (reader.peek(2) != m_uNumber || mNumAlternate != 0 || mParent) return;
                {
                    // The nested object reads on from the same reader and returns at the next
                    // interface descriptor without consuming it, so this loop sees that descriptor
                    // next. If interface 1 has settings 0, 1 and 2, both 1 and 2 become children
                    // of 0, and the header of interface 2 then ends setting 0 as well.
                    auto* alternate = new USBInterface(mOwner, this);
                    if (!alternate) return;
                    // Once added, the setting belongs to the list, and the duplicate rule may
                    // delete it; do not use the pointer after that call.
                    if (alternate->parse(reader, mDeviceId) && mAlternates.add(alternate))
                        applyDuplicateRule(alternate);
                    else
                        delete alternate;
                }
                break;
            case USB_ENDPOINT_DESCRIPTOR_TYPE:
                parseInto(mPipes, new USBPipe(this), reader);
                break;
            case USB_HID_DESCRIPTOR_TYPE:
                parseInto(mHidDescriptors, new USBHidDescriptor, reader);
                break;
            case USB_CS_INTERFACE_DESCRIPTOR_TYPE:
                parseClassSpecific(reader);
                break;
            case USB_CS_ENDPOINT_DESCRIPTOR_TYPE:
                // One that no 9-byte endpoint took (after a 7-byte endpoint,
                // as USB Audio 2.0 devices present it) belongs to this
                // setting all the same.
                reader.skip(atLeastOne(length));
                break;
            default:
                // A type not listed above is passed over and also ends this setting; what lies
                // behind it is left to the caller, which for an alternate is the loop of its
                // parent.
                reader.skip(length);
                return;
        }
    }
}

// The subclass from this setting's own header picks the parser. Settings of other subclasses, such
// as MIDI streaming, keep no class-specific descriptors.
void USBInterface::parseClassSpecific(DescriptorReader& reader) {
    if (m_uSubclass == USB_SUBCLASS_AUDIOCONTROL)
        parseInto(mAudioControl, new USBAudioControl, reader);
    else if (m_uSubclass == USB_SUBCLASS_AUDIOSTREAMING)
        parseInto(mAudioStreaming, new USBAudioStreaming, reader);
    else
        reader.skip(atLeastOne(reader.peek(0)));
}

// Parses one descriptor into a new object and keeps it in the list; the
// object is deleted when it cannot be parsed or kept. Without memory the
// descriptor is skipped. Always advances at least one byte.
template <class T>
void USBInterface::parseInto(KeRefList& list, T* object, DescriptorReader& reader) {
    const uint32_t before = reader.position();
    const uint8_t length = reader.peek(0);
    if (!object) {
        reader.skip(atLeastOne(length));
        return;
    }
    // add runs only after a successful parse, so the list never receives a half-read object.
    if (!(object->parse(reader) && list.add(object))) delete object;
    // parseBody loops until the reader is empty; a parser that gave up without reading anything
    // would otherwise meet the same descriptor forever.
    if (reader.position() == before) reader.skip(atLeastOne(length));
}

// Of two settings that offer the same single rate, channels and bits with
// the same number of endpoints, the one with the smaller packets goes.
void USBInterface::applyDuplicateRule(USBInterface* added) {
    AlternateSummary a = {};
    if (added->summarizeFormat(a, mDeviceId, 0) < 0 || !listsOneDiscreteRate(a.format)) return;
    // The new setting is already in the list, at a place behind the earlier ones. When no earlier
    // setting matches, the search can return the new one itself; its sizes then equal each other
    // and nothing is removed.
    USBInterface* other =
        findAlternateForFormat(a.format.rates[0], a.format.channels, a.format.bitResolution, mDeviceId);
    // Setting 0 is not a member of its own alternates list, so it cannot be removed through it.
    if (!other || other == this) return;
    AlternateSummary b = {};
    if (other->summarizeFormat(b, mDeviceId, 0) < 0 || !listsOneDiscreteRate(b.format)) return;
    if (a.endpointCount != b.endpointCount) return;
    bool removeAdded = false;
    bool removeOther = false;
    for (int i = 0; i < a.endpointCount && i < kComparedEndpoints; ++i) {
        // These are the raw wMaxPacketSize values. If the new setting has 294 and the old one 288,
        // the old one goes; with equal sizes both stay.
        if (b.endpoints[i].maxPacketSize < a.endpoints[i].maxPacketSize) removeOther = true;
        if (b.endpoints[i].maxPacketSize > a.endpoints[i].maxPacketSize) removeAdded = true;
    }
    if (removeOther) mAlternates.removeAndDelete(other);
    if (removeAdded) mAlternates.removeAndDelete(added);
}

USBInterface* USBInterface::findAlternateSetting(uint8_t alternate) const {
    for (int i = 0; i < mAlternates.count(); ++i)
        if (alternateAt(i)->mNumAlternate == alternate) return alternateAt(i);
    if (alternate == 0 && mNumAlternate == 0) return const_cast<USBInterface*>(this);
    return nullptr;
}

// Pipes are tried in the order their descriptors were parsed, so the earliest wins when several
// fit.
template <class Predicate>
USBPipe* USBInterface::findFirstPipe(Predicate predicate) const {
    for (int i = 0; i < mPipes.count(); ++i)
        if (predicate(*pipeAt(i))) return pipeAt(i);
    return nullptr;
}

template <class Predicate>
bool USBInterface::anySettingHasPipe(Predicate predicate) const {
    // Looking one level down is enough, since parseBody nests alternates only under an object that
    // has no parent.
    if (findFirstPipe(predicate)) return true;
    for (int i = 0; i < mAlternates.count(); ++i)
        if (alternateAt(i)->findFirstPipe(predicate)) return true;
    return false;
}

bool USBInterface::isAudioStreamingIn() const {
    return isAudioStreaming() && anySettingHasPipe([](const USBPipe& p) { return p.isIsoInData(); });
}

bool USBInterface::isAudioStreamingOut() const {
    return isAudioStreaming() && anySettingHasPipe([](const USBPipe& p) { return p.isIsoOutData(); });
}

USBPipe* USBInterface::findPipeByAddress(uint8_t address) const {
    return findFirstPipe([address](const USBPipe& p) { return p.address() == address; });
}

USBPipe* USBInterface::findIsoInDataPipe() const {
    return findFirstPipe([](const USBPipe& p) { return p.isIsoInData(); });
}

USBPipe* USBInterface::findIsoOutDataPipe() const {
    return findFirstPipe([](const USBPipe& p) { return p.isIsoOutData(); });
}

USBPipe* USBInterface::findIsoOutPipeInRange(uint16_t low, uint16_t high) const {
    return findFirstPipe([low, high](const USBPipe& p) { return p.isIsoOutInRange(low, high); });
}

USBPipe* USBInterface::findInterruptInPipe() const {
    return findFirstPipe([](const USBPipe& p) { return p.isInterruptIn(); });
}

USBPipe* USBInterface::findInterruptOutPipe() const {
    return findFirstPipe([](const USBPipe& p) { return p.isInterruptOut(); });
}

USBPipe* USBInterface::findBulkInPipe() const {
    return findFirstPipe([](const USBPipe& p) { return p.isBulkIn(); });
}

USBPipe* USBInterface::findBulkOutPipe(uint8_t endpointNumber) const {
    return findFirstPipe([endpointNumber](const USBPipe& p) {
        // The number is the low four bits of the address, so 2 finds the OUT endpoint with address
        // 0x02.
        return p.isBulkOut() && (endpointNumber == 0 || p.endpointNumber() == endpointNumber);
    });
}

bool USBInterface::matchesFormat(uint32_t rate, uint32_t channels, uint32_t bits, const RKDeviceId& deviceId) const {
    int index = -1;
    for (;;) {
        // Zeroed on each turn, so no rates from the previous descriptor remain when the next one
        // is summarized.
        AlternateSummary entry = {};
        index = summarizeFormat(entry, deviceId, index + 1);
        if (index < 0) return false;
        const FormatSummary& format = entry.format;
        if (format.bitResolution != bits || format.channels != channels) continue;
        if (format.continuous) {
            // Both bounds are included: a range of 44100 to 96000 takes 44100, 48000 and 96000
            // alike.
            if (format.lowerRate <= rate && rate <= format.upperRate) return true;
            continue;
        }
        for (int r = 0; r < format.rateCount && r < kSnapshotMaxRates; ++r)
            if (rate != 0 && format.rates[r] == rate) return true;
    }
}

USBInterface* USBInterface::findAlternateForFormat(uint32_t rate, uint32_t channels, uint32_t bits,
                                                   const RKDeviceId& deviceId) const {
    if (!isAudioStreaming()) return nullptr;
    // The setting itself is asked before its alternates, and the first match ends the search, so
    // list order decides between settings with the same format.
    if (matchesFormat(rate, channels, bits, deviceId)) return const_cast<USBInterface*>(this);
    for (int i = 0; i < mAlternates.count(); ++i)
        if (alternateAt(i)->matchesFormat(rate, channels, bits, deviceId)) return alternateAt(i);
    return nullptr;
}

USBAudioStreaming* USBInterface::getOrAddFormatDescriptor(int index) {
    if (index >= 0 && index < mAudioStreaming.count()) return formatDescriptorAt(index);
    if (index == 0 && mAudioStreaming.count() == 0) return addFormatDescriptor();
    return nullptr;
}

USBAudioStreaming* USBInterface::addFormatDescriptor() {
    auto* descriptor = new USBAudioStreaming;
    if (!descriptor) return nullptr;
    // Until add succeeds nothing else owns the new descriptor, so it is deleted here on failure.
    if (!mAudioStreaming.add(descriptor)) {
        delete descriptor;
        return nullptr;
    }
    return descriptor;
}

int USBInterface::summarizeFormat(AlternateSummary& summary, const RKDeviceId& deviceId, int startIndex) const {
    // Counts the pipes actually kept, not the number the interface header announced, and caps it
    // at what a summary holds.
    const int endpoints = mPipes.count() < kSnapshotMaxEndpoints ? mPipes.count() : kSnapshotMaxEndpoints;
    summary.alternateSetting = mNumAlternate;
    summary.endpointCount = static_cast<uint8_t>(endpoints);
    int found = -1;
    for (int i = startIndex < 0 ? 0 : startIndex; i < mAudioStreaming.count(); ++i) {
        if (formatDescriptorAt(i)->isFormatTypeI()) {
            formatDescriptorAt(i)->summarize(summary.format, deviceId);
            found = i;
            break;
        }
    }
    // Endpoints are filled in even when no format was found, so a result of -1 does not mean an
    // untouched summary.
    for (int i = 0; i < endpoints; ++i) pipeAt(i)->summarize(summary.endpoints[i]);
    return found;
}

void USBInterface::summarize(InterfaceSummary& summary, const RKDeviceId& deviceId) const {
    summary.interfaceNumber = m_uNumber;
    summary.interfaceSubclass = m_uSubclass;
    summary.alternateCount = 0;
    // Only the nested settings are listed; the object's own formats get no entry.
    for (int a = 0; a < mAlternates.count(); ++a) {
        const USBInterface* alternate = alternateAt(a);
        int index = -1;
        while (summary.alternateCount < kSnapshotMaxAlternates) {
            // Work on a copy so that a setting without a further format
            // leaves the next entry untouched.
            AlternateSummary entry = summary.alternates[summary.alternateCount];
            index = alternate->summarizeFormat(entry, deviceId, index + 1);
            if (index < 0) break;
            summary.alternates[summary.alternateCount++] = entry;
        }
    }
}

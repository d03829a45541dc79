/*
 * Appends descriptors to one growing byte vector in call order and settles the values that depend
 * on later bytes at the end. Methods that write an interface or a class header also record a patch
 * with that descriptor's offset. build() works on a copy, walks it by descriptor lengths to
 * compute the patched counts and totals, then fills in the configuration header. Order matters: an
 * endpoint belongs to the interface written before it, and class descriptors count toward a header
 * as long as they follow it unbroken.
 */
#include "sim/descriptor_builder.h"

#include <set>

#include "platform/usb/usb_spec.h"

namespace sim {
namespace {

// Descriptor types, by short names for the byte tables below.
constexpr uint8_t kConfiguration = USB_CONFIGURATION_DESCRIPTOR_TYPE;
constexpr uint8_t kInterface = USB_INTERFACE_DESCRIPTOR_TYPE;
constexpr uint8_t kEndpoint = USB_ENDPOINT_DESCRIPTOR_TYPE;
constexpr uint8_t kAssociation = USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE;
constexpr uint8_t kHid = USB_HID_DESCRIPTOR_TYPE;
constexpr uint8_t kHidReport = 0x22;
constexpr uint8_t kCsInterface = USB_CS_INTERFACE_DESCRIPTOR_TYPE;
constexpr uint8_t kCsEndpoint = USB_CS_ENDPOINT_DESCRIPTOR_TYPE;

}  // namespace

// Rounds up to whole bytes: 16 bits give 2, 20 and 24 give 3, and 0 gives 0.
uint8_t subframeBytes(uint8_t bits) { return static_cast<uint8_t>((bits + 7) / 8); }

DescriptorBuilder::DescriptorBuilder(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower,
                                     uint8_t configurationString) {
    // The configuration header takes the first 9 bytes. Its total length (bytes 2 and 3) and
    // interface count (byte 4) stay zero until build() writes them, which relies on this header
    // being at offset 0.
    mBytes = {9, kConfiguration, 0, 0, 0, configurationValue, configurationString, attributes, maxPower};
}

void DescriptorBuilder::put16(uint16_t value) {
    mBytes.push_back(value & 0xFF);
    mBytes.push_back(value >> 8);
}

// Low byte first; bits above 24 are dropped. A rate of 48000 (0x00BB80) becomes 80 BB 00.
void DescriptorBuilder::put24(uint32_t value) {
    mBytes.push_back(value & 0xFF);
    mBytes.push_back((value >> 8) & 0xFF);
    mBytes.push_back((value >> 16) & 0xFF);
}

DescriptorBuilder& DescriptorBuilder::association(uint8_t firstInterface, uint8_t count, uint8_t functionClass,
                                                  uint8_t functionSubclass, uint8_t functionProtocol) {
    raw({8, kAssociation, firstInterface, count, functionClass, functionSubclass, functionProtocol, 0});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass,
                                                uint8_t subclass, uint8_t protocol, uint8_t stringIndex) {
    // Recorded before the bytes go in, so mBytes.size() is the offset of the descriptor's first
    // byte. Field 4 is bNumEndpoints, written as 0 here.
    mPatches.push_back({Patch::kEndpointCount, mBytes.size(), 4, false});
    raw({9, kInterface, number, alternate, 0, interfaceClass, subclass, protocol, stringIndex});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::statedEndpoints(uint8_t count) {
    // Searches backwards so that the latest interface is hit, passing over class-header patches.
    // The count is written at once and the patch marked stated, which makes build() leave it
    // alone. With no interface written yet, the call changes nothing.
    for (auto it = mPatches.rbegin(); it != mPatches.rend(); ++it) {
        if (it->kind == Patch::kEndpointCount) {
            it->stated = true;
            mBytes[it->offset + it->field] = count;
            break;
        }
    }
    return *this;
}

DescriptorBuilder& DescriptorBuilder::endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                               uint8_t interval) {
    raw({7, kEndpoint, address, attributes});
    put16(maxPacketSize);
    mBytes.push_back(interval);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::audioEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                                    uint8_t interval, uint8_t refresh, uint8_t synchAddress) {
    raw({9, kEndpoint, address, attributes});
    put16(maxPacketSize);
    raw({interval, refresh, synchAddress});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::classEndpoint(uint8_t attributes, uint8_t lockDelayUnits, uint16_t lockDelay,
                                                    uint8_t length) {
    std::vector<uint8_t> d = {length, kCsEndpoint, 0x01, attributes, lockDelayUnits,
                              static_cast<uint8_t>(lockDelay & 0xFF), static_cast<uint8_t>(lockDelay >> 8)};
    // Cuts or zero-pads the descriptor to the length its first byte states. Below 2, the length
    // and type bytes are still written: length 0 gives a descriptor that states no size and ends
    // the walk in build().
    d.resize(length < 2 ? 2 : length, 0);
    return raw(d);
}

DescriptorBuilder& DescriptorBuilder::uac2ClassEndpoint(uint8_t attributes, uint8_t controls) {
    return raw({8, kCsEndpoint, 0x01, attributes, controls, 0, 0, 0});
}

DescriptorBuilder& DescriptorBuilder::midiClassEndpoint(std::initializer_list<uint8_t> jacks) {
    raw({static_cast<uint8_t>(4 + jacks.size()), kCsEndpoint, 0x01, static_cast<uint8_t>(jacks.size())});
    for (uint8_t jack : jacks) mBytes.push_back(jack);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::acHeader(std::initializer_list<uint8_t> streamingInterfaces) {
    // Field 5 is the header's two-byte total length, covering this header and the class
    // descriptors after it; build() sums it once those are known.
    mPatches.push_back({Patch::kClassTotal, mBytes.size(), 5, false});
    raw({static_cast<uint8_t>(8 + streamingInterfaces.size()), kCsInterface, 0x01, 0x00, 0x01, 0, 0,
         static_cast<uint8_t>(streamingInterfaces.size())});
    for (uint8_t number : streamingInterfaces) mBytes.push_back(number);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::inputTerminal(uint8_t id, uint16_t terminalType, uint8_t channels) {
    raw({12, kCsInterface, 0x02, id});
    put16(terminalType);
    raw({0, channels, 0, 0, 0, 0});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::outputTerminal(uint8_t id, uint16_t terminalType, uint8_t sourceId) {
    raw({9, kCsInterface, 0x03, id});
    put16(terminalType);
    raw({0, sourceId, 0});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::featureUnit(uint8_t id, uint8_t sourceId, uint8_t channels) {
    // One control byte per channel and the master: mute and volume on the
    // master, volume on each channel.
    raw({static_cast<uint8_t>(7 + channels + 1), kCsInterface, 0x06, id, sourceId, 1, 0x03});
    // The bytes before the loop end with the control size of 1 and the master's control 0x03, so
    // the loop adds just the channels. Two channels give 7 + 2 + 1 = 10 bytes, the last being the
    // string index.
    for (uint8_t c = 0; c < channels; ++c) mBytes.push_back(0x02);
    mBytes.push_back(0);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::uac2Header() {
    // The 2.0 header has a category byte ahead of the total, so the total sits at byte 6, not at 5
    // as in the 1.0 header.
    mPatches.push_back({Patch::kClassTotal, mBytes.size(), 6, false});
    return raw({9, kCsInterface, 0x01, 0x00, 0x02, 0x01, 0, 0, 0});
}

DescriptorBuilder& DescriptorBuilder::uac2ClockSource(uint8_t id) {
    // Internal programmable clock; frequency control read and write.
    return raw({8, kCsInterface, 0x0A, id, 0x03, 0x07, 0, 0});
}

DescriptorBuilder& DescriptorBuilder::uac2InputTerminal(uint8_t id, uint16_t terminalType, uint8_t clockId,
                                                        uint8_t channels) {
    raw({17, kCsInterface, 0x02, id});
    put16(terminalType);
    raw({0, clockId, channels, 0, 0, 0, 0, 0, 0, 0, 0});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::uac2OutputTerminal(uint8_t id, uint16_t terminalType, uint8_t sourceId,
                                                         uint8_t clockId) {
    raw({12, kCsInterface, 0x03, id});
    put16(terminalType);
    raw({0, sourceId, clockId, 0, 0, 0});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::asGeneral(uint8_t terminalLink, uint16_t formatTag) {
    raw({7, kCsInterface, 0x01, terminalLink, 1});
    put16(formatTag);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::formatTypeI(uint8_t channels, uint8_t bits,
                                                  std::initializer_list<uint32_t> rates) {
    return formatTypeI(channels, bits, std::vector<uint32_t>(rates));
}

DescriptorBuilder& DescriptorBuilder::formatTypeI(uint8_t channels, uint8_t bits, const std::vector<uint32_t>& rates) {
    // The length byte holds 8 plus 3 per rate, so 82 rates (254 bytes) are the most it can state.
    // Two rates give 14.
    raw({static_cast<uint8_t>(8 + 3 * rates.size()), kCsInterface, 0x02, 0x01, channels, subframeBytes(bits), bits,
         static_cast<uint8_t>(rates.size())});
    for (uint32_t rate : rates) put24(rate);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::formatTypeIContinuous(uint8_t channels, uint8_t bits, uint32_t lower,
                                                            uint32_t upper) {
    // A rate count of 0 marks a range instead of a list: two 3-byte limits follow, so the length
    // is 8 + 6 = 14.
    raw({14, kCsInterface, 0x02, 0x01, channels, subframeBytes(bits), bits, 0});
    put24(lower);
    put24(upper);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::uac2AsGeneral(uint8_t terminalLink, uint8_t channels) {
    // Format type I, PCM.
    return raw({16, kCsInterface, 0x01, terminalLink, 0, 0x01, 0x01, 0, 0, 0, channels, 0, 0, 0, 0, 0});
}

DescriptorBuilder& DescriptorBuilder::uac2FormatTypeI(uint8_t subslotSize, uint8_t bits) {
    return raw({6, kCsInterface, 0x02, 0x01, subslotSize, bits});
}

DescriptorBuilder& DescriptorBuilder::hid(uint16_t reportLength,
                                          std::initializer_list<std::pair<uint8_t, uint16_t>> more) {
    // The descriptor count includes the report descriptor itself, so a further (type, length) pair
    // adds one to it and 3 to the length: one extra gives 12 bytes and a count of 2.
    raw({static_cast<uint8_t>(9 + 3 * more.size()), kHid, 0x11, 0x01, 0, static_cast<uint8_t>(1 + more.size()),
         kHidReport});
    put16(reportLength);
    for (const auto& [type, length] : more) {
        mBytes.push_back(type);
        put16(length);
    }
    return *this;
}

DescriptorBuilder& DescriptorBuilder::msHeader() {
    mPatches.push_back({Patch::kClassTotal, mBytes.size(), 5, false});
    return raw({7, kCsInterface, 0x01, 0x00, 0x01, 0, 0});
}

DescriptorBuilder& DescriptorBuilder::midiInJack(uint8_t jackType, uint8_t id) {
    return raw({6, kCsInterface, 0x02, jackType, id, 0});
}

DescriptorBuilder& DescriptorBuilder::midiOutJack(uint8_t jackType, uint8_t id, uint8_t sourceId) {
    return raw({9, kCsInterface, 0x03, jackType, id, 1, sourceId, 1, 0});
}

DescriptorBuilder& DescriptorBuilder::raw(std::initializer_list<uint8_t> bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
}

DescriptorBuilder& DescriptorBuilder::raw(const std::vector<uint8_t>& bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
}

// Held until build(), so the call may come anywhere in the chain. A stated 0 is kept too, since
// build() tests whether a value is present, not what it is.
DescriptorBuilder& DescriptorBuilder::statedTotalLength(uint16_t length) {
    mTotalLength = length;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::statedNumInterfaces(uint8_t count) {
    mNumInterfaces = count;
    return *this;
}

std::vector<uint8_t> DescriptorBuilder::build() const {
    std::vector<uint8_t> out = mBytes;
    // Walks whole descriptors from an offset; a zero length ends the walk.
    auto next = [&out](size_t at) { return out[at] ? at + out[at] : out.size(); };
    for (const Patch& patch : mPatches) {
        const size_t width = patch.kind == Patch::kClassTotal ? 2 : 1;
        if (patch.stated || patch.offset + patch.field + width > out.size()) continue;
        if (patch.kind == Patch::kEndpointCount) {
            uint8_t count = 0;
            // Counts from the descriptor after this interface up to the next interface descriptor
            // or the end. An alternate setting has an interface descriptor of its own, so it gets
            // its own count.
            for (size_t at = next(patch.offset); at + 1 < out.size() && out[at + 1] != kInterface; at = next(at))
                if (out[at + 1] == kEndpoint) ++count;
            out[patch.offset + patch.field] = count;
        } else {
            size_t total = 0;
            // Starts at the header itself and stops at the first descriptor of another type. A
            // 9-byte header followed by 12-byte and 9-byte terminals totals 30.
            for (size_t at = patch.offset; at + 1 < out.size() && out[at + 1] == kCsInterface; at = next(at))
                total += out[at];
            out[patch.offset + patch.field] = total & 0xFF;
            out[patch.offset + patch.field + 1] = (total >> 8) & 0xFF;
        }
    }
    // A set, because alternate settings repeat their interface number: interface 0, and interface
    // 1 with settings 0 and 1, count as 2.
    std::set<uint8_t> numbers;
    for (size_t at = 0; at + 2 < out.size(); at = next(at))
        if (out[at + 1] == kInterface) numbers.insert(out[at + 2]);
    const uint16_t total = mTotalLength ? *mTotalLength : static_cast<uint16_t>(out.size());
    out[2] = total & 0xFF;
    out[3] = total >> 8;
    out[4] = mNumInterfaces ? *mNumInterfaces : static_cast<uint8_t>(numbers.size());
    return out;
}

}  // namespace sim

// Writes configuration descriptor sets byte by byte, as a device presents
// them: configuration, interface association, interface and alternate
// setting, endpoint (7 and 9 bytes), class-specific endpoint, audio-control
// (USB Audio 1.0 and 2.0), AS general, Format Type I (discrete and
// continuous), HID and MIDI-streaming descriptors, plus raw bytes for sets
// that break the rules.
//
// build() fills in wTotalLength, bNumInterfaces, each interface's
// bNumEndpoints and the class headers' total lengths, unless a value was
// stated explicitly (malformed sets state wrong ones).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace sim {

class DescriptorBuilder {
public:
    explicit DescriptorBuilder(uint8_t configurationValue = 1, uint8_t attributes = 0x80, uint8_t maxPower = 50,
                               uint8_t configurationString = 0);

    DescriptorBuilder& association(uint8_t firstInterface, uint8_t count, uint8_t functionClass,
                                   uint8_t functionSubclass, uint8_t functionProtocol);
    DescriptorBuilder& interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subclass,
                                 uint8_t protocol = 0, uint8_t stringIndex = 0);
    // The interface written last states this bNumEndpoints instead of its count.
    DescriptorBuilder& statedEndpoints(uint8_t count);

    DescriptorBuilder& endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval);
    DescriptorBuilder& audioEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval,
                                     uint8_t refresh = 0, uint8_t synchAddress = 0);
    // USB Audio 1.0 class-specific endpoint (7 bytes), or another length.
    DescriptorBuilder& classEndpoint(uint8_t attributes, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0,
                                     uint8_t length = 7);
    DescriptorBuilder& uac2ClassEndpoint(uint8_t attributes, uint8_t controls = 0);
    DescriptorBuilder& midiClassEndpoint(std::initializer_list<uint8_t> jacks);

    // USB Audio 1.0 audio control.
    DescriptorBuilder& acHeader(std::initializer_list<uint8_t> streamingInterfaces);
    DescriptorBuilder& inputTerminal(uint8_t id, uint16_t terminalType, uint8_t channels);
    DescriptorBuilder& outputTerminal(uint8_t id, uint16_t terminalType, uint8_t sourceId);
    DescriptorBuilder& featureUnit(uint8_t id, uint8_t sourceId, uint8_t channels);
    // USB Audio 2.0 audio control.
    DescriptorBuilder& uac2Header();
    DescriptorBuilder& uac2ClockSource(uint8_t id);
    DescriptorBuilder& uac2InputTerminal(uint8_t id, uint16_t terminalType, uint8_t clockId, uint8_t channels);
    DescriptorBuilder& uac2OutputTerminal(uint8_t id, uint16_t terminalType, uint8_t sourceId, uint8_t clockId);

    // Audio streaming.
    DescriptorBuilder& asGeneral(uint8_t terminalLink, uint16_t formatTag = 0x0001);
    DescriptorBuilder& formatTypeI(uint8_t channels, uint8_t bits, std::initializer_list<uint32_t> rates);
    DescriptorBuilder& formatTypeI(uint8_t channels, uint8_t bits, const std::vector<uint32_t>& rates);
    DescriptorBuilder& formatTypeIContinuous(uint8_t channels, uint8_t bits, uint32_t lower, uint32_t upper);
    DescriptorBuilder& uac2AsGeneral(uint8_t terminalLink, uint8_t channels);
    DescriptorBuilder& uac2FormatTypeI(uint8_t subslotSize, uint8_t bits);

    // HID: the class descriptor with the report descriptor and any further
    // class descriptors (type, length).
    DescriptorBuilder& hid(uint16_t reportLength, std::initializer_list<std::pair<uint8_t, uint16_t>> more = {});

    // MIDI streaming.
    DescriptorBuilder& msHeader();
    DescriptorBuilder& midiInJack(uint8_t jackType, uint8_t id);
    DescriptorBuilder& midiOutJack(uint8_t jackType, uint8_t id, uint8_t sourceId);

    DescriptorBuilder& raw(std::initializer_list<uint8_t> bytes);
    DescriptorBuilder& raw(const std::vector<uint8_t>& bytes);

    DescriptorBuilder& statedTotalLength(uint16_t length);
    DescriptorBuilder& statedNumInterfaces(uint8_t count);

    std::vector<uint8_t> build() const;

private:
    struct Patch {
        enum Kind { kEndpointCount, kClassTotal } kind;
        size_t offset;     // the descriptor's first byte
        size_t field;      // byte offset of the value within it
        bool stated;
    };
    void put16(uint16_t value);
    void put24(uint32_t value);

    std::vector<uint8_t> mBytes;
    std::vector<Patch> mPatches;
    std::optional<uint16_t> mTotalLength;
    std::optional<uint8_t> mNumInterfaces;
};

// Format Type I subframe bytes for a bit resolution.
uint8_t subframeBytes(uint8_t bits);

}  // namespace sim

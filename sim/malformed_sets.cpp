#include "sim/malformed_sets.h"

#include "sim/descriptor_builder.h"

namespace sim {
namespace {

// A small valid class-compliant set: control, one output interface with a
// 24-bit stereo alternate.
DescriptorBuilder stereoOutput() {
    DescriptorBuilder b;
    b.interface(0, 0, 1, 1).acHeader({1}).inputTerminal(1, 0x0101, 2).outputTerminal(3, 0x0301, 1);
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 24, {44100, 48000});
    b.audioEndpoint(0x01, 0x09, 294, 1).classEndpoint(0x01);
    return b;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t length) {
    if (bytes.size() > length) bytes.resize(length);
    return bytes;
}

}  // namespace

std::vector<NamedSet> malformedConfigurationSets() {
    std::vector<NamedSet> sets;
    const std::vector<uint8_t> valid = stereoOutput().build();

    sets.push_back({"truncated-configuration-header", cut(valid, 5)});
    sets.push_back({"truncated-interface", cut(valid, 14)});
    sets.push_back({"truncated-mid-endpoint", cut(valid, valid.size() - 10)});
    sets.push_back({"truncated-format-rates", cut(valid, valid.size() - 20)});
    sets.push_back({"total-length-beyond-data", stereoOutput().statedTotalLength(0xFFFF).build()});
    sets.push_back({"total-length-short", stereoOutput().statedTotalLength(9).build()});

    for (uint8_t length : {0, 1, 2, 5, 8, 200}) {
        DescriptorBuilder b;
        b.interface(0, 0, 0xFF, 0);
        // Exactly as long as it says (two bytes when it says less).
        std::vector<uint8_t> odd = {length, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00, 0x00};
        odd.resize(length < 2 ? 2 : length, 0);
        b.raw(odd);
        b.endpoint(0x02, 0x02, 64, 0);
        sets.push_back({"endpoint-length-" + std::to_string(length), b.build()});
    }
    {
        DescriptorBuilder b;
        b.raw({5, 0x04, 0, 0, 0});
        b.interface(1, 0, 1, 2);
        sets.push_back({"interface-length-5", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 1, 2).raw({0, 0, 0, 0}).raw({0, 0x24}).raw({0, 0x25}).raw({0, 0x21}).raw({0, 0x05});
        sets.push_back({"zero-length-descriptors", b.build()});
    }
    {
        // Each repeated "alternate 0" would nest inside the one before it.
        DescriptorBuilder b;
        for (int i = 0; i < 3000; ++i) b.interface(0, 0, 1, 2);
        sets.push_back({"repeated-alternate-0", b.build()});
    }
    {
        DescriptorBuilder b;
        b.statedNumInterfaces(255);
        b.interface(0, 0, 1, 2).statedEndpoints(255);
        b.interface(0, 1, 1, 2).statedEndpoints(255);
        // bSamFreqType 255 in a descriptor that holds two rates.
        b.raw({14, 0x24, 0x02, 0x01, 255, 4, 255, 255, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00});
        // Continuous, but too short for its range.
        b.raw({9, 0x24, 0x02, 0x01, 2, 3, 24, 0, 0x44});
        b.audioEndpoint(0x01, 0x01, 0xFFFF, 1).classEndpoint(0x83, 0xFF, 0xFFFF);
        sets.push_back({"absurd-counts", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 1, 1);
        std::vector<uint8_t> big(200, 0x5A);
        big[0] = 200;
        big[1] = 0x24;
        big[2] = 0x06;
        b.raw(big).acHeader({1});
        std::vector<uint8_t> longest(255, 0xA5);
        longest[0] = 255;
        longest[1] = 0x24;
        b.raw(longest);
        b.interface(1, 0, 1, 2);
        sets.push_back({"control-longer-than-copy", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 3, 0).raw({5, 0x21, 0x11, 0x01, 0}).hid(0x40, {{0x23, 0x10}, {0x22, 0x20}});
        b.endpoint(0x81, 0x03, 8, 10);
        sets.push_back({"hid-short-and-multiple", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 1, 2);
        b.interface(0, 1, 1, 2).asGeneral(1).formatTypeI(2, 16, {48000});
        b.audioEndpoint(0x01, 0x09, 196, 1).classEndpoint(0x01, 0, 0, 3);
        b.audioEndpoint(0x02, 0x09, 196, 1).classEndpoint(0x80, 2, 7, 6);
        b.audioEndpoint(0x03, 0x09, 196, 1).classEndpoint(0x01, 1, 2, 12);
        sets.push_back({"class-endpoint-lengths", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 0xFF, 0);
        for (int i = 0; i < 80; ++i) b.endpoint(static_cast<uint8_t>(0x81 + i % 15), 0x02, 64, 0);
        for (int i = 0; i < 70; ++i) b.hid(0x10);
        sets.push_back({"lists-beyond-64", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 1, 2);
        for (int i = 1; i <= 70; ++i) {
            // A rate of its own each, so that the duplicate rule keeps them all.
            b.interface(0, static_cast<uint8_t>(i), 1, 2).asGeneral(1).formatTypeI(2, 16, {8000u + i});
            b.audioEndpoint(0x01, 0x09, static_cast<uint16_t>(100 + i), 1);
        }
        for (int i = 1; i <= 70; ++i) b.interface(static_cast<uint8_t>(i), 0, 0xFF, 0);
        sets.push_back({"alternates-and-interfaces-beyond-64", b.build()});
    }
    {
        DescriptorBuilder b;
        b.interface(0, 0, 1, 2);
        b.interface(0, 1, 1, 2).asGeneral(1).formatTypeI(2, 24, {48000});
        b.audioEndpoint(0x81, 0x05, 192, 2);
        b.audioEndpoint(0x82, 0x05, 3, 2);
        b.association(0, 1, 1, 0, 0);
        sets.push_back({"bad-interval-and-trailing-association", b.build()});
    }
    {
        // Not a configuration descriptor at all.
        sets.push_back({"wrong-type", {9, 0x04, 0, 0, 0, 1, 2, 0, 0}});
    }
    return sets;
}

std::vector<NamedSet> malformedDeviceDescriptors() {
    const std::vector<uint8_t> good = {18, 0x01, 0x00, 0x02, 0, 0, 0, 64, 0x5A, 0x0B, 0x01, 0x01, 0x00, 0x01,
                                       1, 2, 3, 1};
    std::vector<NamedSet> sets;
    std::vector<uint8_t> shortLength = good;
    shortLength[0] = 17;
    sets.push_back({"device-length-17", shortLength});
    std::vector<uint8_t> wrongType = good;
    wrongType[1] = 0x02;
    sets.push_back({"device-wrong-type", wrongType});
    sets.push_back({"device-cut-off", cut(good, 12)});
    sets.push_back({"device-empty", {}});
    return sets;
}

}  // namespace sim

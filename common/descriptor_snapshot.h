// The device description record that the ASIO library reads: the identity and,
// per configuration, interface and alternate setting, the Format Type I
// formats and endpoints. 98,584 bytes, little-endian, fixed layout; filled by
// the descriptor model's summaries in the driver.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kSnapshotMaxRates = 16;
inline constexpr int kSnapshotMaxEndpoints = 4;
inline constexpr int kSnapshotMaxAlternates = 16;
inline constexpr int kSnapshotMaxInterfaces = 16;
inline constexpr int kSnapshotMaxConfigurations = 4;

// The summary of one Format Type I descriptor.
struct FormatSummary {
    uint8_t bitResolution;
    uint8_t channels;
    uint8_t continuous;  // bSamFreqType was 0
    uint8_t rateCount;   // at most 16
    uint32_t lowerRate;  // continuous only, else 0
    uint32_t upperRate;  // continuous only, else 0
    uint32_t rates[kSnapshotMaxRates];
};
static_assert(sizeof(FormatSummary) == 76);
static_assert(offsetof(FormatSummary, lowerRate) == 4);
static_assert(offsetof(FormatSummary, rates) == 12);

struct EndpointSummary {
    uint16_t maxPacketSize;  // raw wMaxPacketSize
    uint8_t address;         // bEndpointAddress
    uint8_t reserved;
};
static_assert(sizeof(EndpointSummary) == 4);

struct AlternateSummary {
    uint8_t alternateSetting;
    uint8_t reserved0;
    uint8_t endpointCount;  // at most 4
    uint8_t reserved1;
    FormatSummary format;
    EndpointSummary endpoints[kSnapshotMaxEndpoints];
};
static_assert(sizeof(AlternateSummary) == 96);
static_assert(offsetof(AlternateSummary, format) == 4);
static_assert(offsetof(AlternateSummary, endpoints) == 80);

struct InterfaceSummary {
    uint8_t interfaceNumber;
    uint8_t interfaceSubclass;
    uint8_t alternateCount;  // at most 16
    uint8_t reserved;
    AlternateSummary alternates[kSnapshotMaxAlternates];
};
static_assert(sizeof(InterfaceSummary) == 1540);
static_assert(offsetof(InterfaceSummary, alternates) == 4);

struct ConfigurationSummary {
    uint8_t configurationString;  // iConfiguration
    uint8_t configurationValue;   // bConfigurationValue
    uint8_t interfaceCount;       // bNumInterfaces, at most 16
    uint8_t reserved;
    InterfaceSummary interfaces[kSnapshotMaxInterfaces];  // entry i for bInterfaceNumber i
};
static_assert(sizeof(ConfigurationSummary) == 24644);
static_assert(offsetof(ConfigurationSummary, interfaces) == 4);

struct DescriptorSnapshot {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t release;
    uint8_t configurationCount;  // bNumConfigurations, at most 4
    uint8_t reserved;
    ConfigurationSummary configurations[kSnapshotMaxConfigurations];
};
static_assert(sizeof(DescriptorSnapshot) == 98584);
static_assert(offsetof(DescriptorSnapshot, configurationCount) == 6);
static_assert(offsetof(DescriptorSnapshot, configurations) == 8);

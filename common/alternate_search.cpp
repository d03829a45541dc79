/*
 * Walks one configuration of a descriptor record, interface by interface and alternate by
 * alternate, and returns the position of the first entry that passes two tests. formatMatches
 * compares the sample format. qualifies then applies the product's interface rules and looks for
 * an endpoint in the wanted direction. Each count taken from the record goes through bounded
 * before it limits a loop or an index.
 */
#include "common/alternate_search.h"

#include "common/product_table.h"
#include "common/product_traits.h"
#include "common/rk_device_id.h"

namespace {

constexpr uint8_t kEndpointDirectionIn = 0x80;
constexpr uint16_t kSmallestDataPacket = 4;

// Both sides are compared as unsigned, so a negative count turns into a huge one and is cut to the
// limit instead of slipping under it.
template <class T>
uint32_t bounded(T count, int limit) {
    return static_cast<uint32_t>(count) < static_cast<uint32_t>(limit) ? static_cast<uint32_t>(count)
                                                                       : static_cast<uint32_t>(limit);
}

bool formatMatches(const FormatSummary& format, uint32_t rate, uint32_t bits, uint32_t channels,
                   bool refuseContinuous) {
    if (format.bitResolution != bits || format.channels != channels) return false;
    // A continuous format is decided here alone, and its discrete rate list is not consulted. With
    // a range of 8000 to 48000, a request for 44100 matches unless refuseContinuous is set.
    if (format.continuous) return !refuseContinuous && format.lowerRate <= rate && rate <= format.upperRate;
    const uint32_t rates = bounded(format.rateCount, kSnapshotMaxRates);
    for (uint32_t r = 0; r < rates; ++r)
        if (format.rates[r] == rate) return true;
    return false;
}

bool qualifies(const RKDeviceId& id, const InterfaceSummary& interface, const AlternateSummary& alternate,
               bool output) {
    const uint32_t endpoints = bounded(alternate.endpointCount, kSnapshotMaxEndpoints);
    if (endpoints == 0) return false;
    // For these products the position alone decides: once the alternate has an endpoint, neither
    // its direction nor its packet size is looked at.
    if (hasProductTrait(id, ProductTrait::FixedStreamingInterfaces)) {
        const uint8_t wanted = output ? 0 : 1;
        return interface.interfaceNumber == wanted && alternate.alternateSetting == 1;
    }
    const bool bulkInputOffInterface1 = !output && isBulkStreamingProduct(id, true) && interface.interfaceNumber != 1;
    for (uint32_t e = 0; e < endpoints; ++e) {
        const EndpointSummary& endpoint = alternate.endpoints[e];
        // A size of 0 fails the test below for every endpoint, which rules out the whole
        // alternate.
        const uint16_t size = bulkInputOffInterface1 ? 0 : endpoint.maxPacketSize;
        const bool in = (endpoint.address & kEndpointDirectionIn) != 0;
        if (size >= kSmallestDataPacket && in != output) return true;
    }
    return false;
}

}  // namespace

AlternateSearchResult findStreamingAlternateSetting(const DescriptorSnapshot& record, uint32_t configurationIndex,
                                                    uint32_t rate, uint32_t bits, uint32_t channels,
                                                    bool refuseContinuous, bool output) {
    AlternateSearchResult result = {};
    result.rate = rate;
    result.bitResolution = static_cast<uint8_t>(bits);
    result.channels = static_cast<uint8_t>(channels);
    // The bits limit keeps the narrowed bitResolution of a found result equal to the value
    // requested. Both refusals return with found still 0.
    if (channels > kMaxStreamChannels || bits > 0xFF) return result;
    if (configurationIndex >= bounded(record.configurationCount, kSnapshotMaxConfigurations)) return result;

    const RKDeviceId id{record.vendorId, record.productId, record.release};
    const ConfigurationSummary& configuration = record.configurations[configurationIndex];
    const uint32_t interfaces = bounded(configuration.interfaceCount, kSnapshotMaxInterfaces);
    for (uint32_t i = 0; i < interfaces; ++i) {
        const InterfaceSummary& interface = configuration.interfaces[i];
        const uint32_t alternates = bounded(interface.alternateCount, kSnapshotMaxAlternates);
        for (uint32_t j = 0; j < alternates; ++j) {
            const AlternateSummary& alternate = interface.alternates[j];
            // A mismatch only moves on to the next alternate, so record order decides between
            // several that fit.
            if (!formatMatches(alternate.format, rate, bits, channels, refuseContinuous)) continue;
            if (!qualifies(id, interface, alternate, output)) continue;
            result.found = 1;
            result.configurationIndex = static_cast<uint16_t>(configurationIndex);
            result.interfaceIndex = static_cast<uint16_t>(i);
            result.alternateIndex = static_cast<uint16_t>(j);
            return result;
        }
    }
    return result;
}

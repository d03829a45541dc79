// Descriptor sets that break the rules, for tests and fuzz seeds: truncated
// sets, wrong lengths, repeated alternate 0, absurd counts and lists longer
// than the model keeps. Each is named for what it breaks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct NamedSet {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Configuration descriptor sets.
std::vector<NamedSet> malformedConfigurationSets();
// Device descriptors: short, of another type, cut off.
std::vector<NamedSet> malformedDeviceDescriptors();

}  // namespace sim

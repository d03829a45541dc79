// The descriptors a simulated interface presents: what GET_DESCRIPTOR answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct DescriptorSet {
    std::vector<uint8_t> device;                       // the 18-byte device descriptor
    std::vector<std::vector<uint8_t>> configurations;  // each the whole wTotalLength set, by index
    std::map<uint8_t, std::u16string> strings;         // string index -> text (language 0x0409)
};

}  // namespace sim

#include "sim/default_interface.h"

namespace sim {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put24(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>((x >> 8) & 0xFF));
    v.push_back(static_cast<uint8_t>((x >> 16) & 0xFF));
}

// One streaming interface: an idle alternate 0 and a streaming alternate 1
// with a 24-bit stereo Format Type I at 44.1 and 48 kHz.
void streaming(std::vector<uint8_t>& c, uint8_t number, uint8_t endpoint, uint8_t terminal, bool highSpeed) {
    c.insert(c.end(), {9, 4, number, 0, 0, 1, 2, 0, 0});
    c.insert(c.end(), {9, 4, number, 1, 1, 1, 2, 0, 0});
    c.insert(c.end(), {7, 0x24, 1, terminal, 1});
    put16(c, 1);  // PCM
    c.insert(c.end(), {14, 0x24, 2, 1, 2, 3, 24, 2});
    put24(c, 44100);
    put24(c, 48000);
    uint16_t packet = highSpeed ? 48 : 294;  // 6 or 49 frames of 6 bytes
    c.insert(c.end(), {9, 5, endpoint, static_cast<uint8_t>(endpoint & 0x80 ? 0x05 : 0x09)});
    put16(c, packet);
    c.insert(c.end(), {static_cast<uint8_t>(highSpeed ? 1 : 1), 0, 0});
    c.insert(c.end(), {7, 0x25, 1, 1, 0, 0, 0});
}

}  // namespace

DescriptorSet defaultDescriptorSet(bool highSpeed) {
    DescriptorSet d;
    d.device = {18, 1};
    put16(d.device, highSpeed ? 0x0200 : 0x0110);
    d.device.insert(d.device.end(), {0, 0, 0, 64});
    put16(d.device, 0x0A12);  // vendor
    put16(d.device, 0x0101);  // product
    put16(d.device, 0x0100);  // release
    d.device.insert(d.device.end(), {1, 2, 3, 1});

    std::vector<uint8_t> c = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
    // Audio control interface with its header naming the two streaming interfaces.
    c.insert(c.end(), {9, 4, 0, 0, 0, 1, 1, 0, 0});
    std::vector<uint8_t> ac = {10, 0x24, 1};
    put16(ac, 0x0100);
    size_t totalAt = ac.size();
    put16(ac, 0);
    ac.insert(ac.end(), {2, 1, 2});
    std::vector<uint8_t> units = {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0,   // USB streaming in terminal
                                  9, 0x24, 3, 2, 0x01, 0x03, 0, 1, 0,           // speaker out
                                  12, 0x24, 2, 3, 0x01, 0x02, 0, 2, 3, 0, 0, 0,  // line in terminal
                                  9, 0x24, 3, 4, 0x01, 0x01, 0, 3, 0};           // USB streaming out terminal
    uint16_t acTotal = static_cast<uint16_t>(ac.size() + units.size());
    ac[totalAt] = static_cast<uint8_t>(acTotal & 0xFF);
    ac[totalAt + 1] = static_cast<uint8_t>(acTotal >> 8);
    c.insert(c.end(), ac.begin(), ac.end());
    c.insert(c.end(), units.begin(), units.end());
    streaming(c, 1, 0x01, 1, highSpeed);  // playback
    streaming(c, 2, 0x82, 4, highSpeed);  // capture
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.configurations.push_back(c);
    d.strings[1] = u"Harlix";
    d.strings[2] = u"Class Compliant Interface";
    d.strings[3] = u"0001";
    return d;
}

std::shared_ptr<SimInterface> makeDefaultInterface(bool highSpeed) {
    SimIdentity id{"Class Compliant Interface", 0x0A12, 0x0101, 0x0100, highSpeed};
    return std::make_shared<SimInterface>(id, defaultDescriptorSet(highSpeed));
}

}  // namespace sim

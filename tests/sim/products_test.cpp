// The simulated products: every catalogue product presents a descriptor set
// at both speeds that the descriptor model reads whole, and each family
// presents the interfaces and endpoints the driver looks for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/device_descriptor_record.h"
#include "driver/descriptors/usb_configuration.h"
#include "platform/kernel/pool.h"
#include "sim/products.h"

namespace {

// A product's parsed configurations, deleted with the holder.
struct ParsedProduct {
    // Kept beside the parsed form, so a check can hold the parsed result against the raw bytes it
    // came from.
    sim::SimProduct product;
    DeviceDescriptorRecord device = {};
    // One entry for each configuration of the set, in the set's order, added even when its parse
    // failed. An index here therefore picks the same configuration in
    // product.descriptors.configurations.
    std::vector<std::unique_ptr<USBConfiguration>> configurations;

    // Answers null past the end, so a check that dereferences the result at once relies on the
    // product having that many configurations.
    USBConfiguration* configuration(size_t index = 0) const {
        return index < configurations.size() ? configurations[index].get() : nullptr;
    }
    // Null when the configuration, the interface or the alternate setting is missing, so one
    // assertion covers all three steps. `config` is an index into the vector: alternate(0, 6, 1)
    // is setting 6 of interface 0 in the second configuration.
    USBInterface* alternate(uint8_t number, uint8_t alternate, size_t config = 0) const {
        USBConfiguration* c = configuration(config);
        USBInterface* i = c ? c->findInterface(number) : nullptr;
        return i ? i->findAlternateSetting(alternate) : nullptr;
    }
};

// Null means that makeSimProduct refused the name. A configuration that fails to parse is recorded
// as a test failure and the holder still comes back, which is why these are EXPECTs: an ASSERT
// needs a function returning void.
std::unique_ptr<ParsedProduct> parseProduct(const std::string& name, bool highSpeed) {
    auto parsed = std::make_unique<ParsedProduct>();
    if (!sim::makeSimProduct(name, highSpeed, parsed->product)) return nullptr;
    const sim::DescriptorSet& set = parsed->product.descriptors;
    DescriptorReader deviceReader(set.device.data(), static_cast<uint32_t>(set.device.size()));
    parsed->device.parse(deviceReader);
    // The device descriptor has to be parsed before this, because each configuration's parse takes
    // the id read from it.
    const RKDeviceId id = parsed->device.id();
    for (const std::vector<uint8_t>& bytes : set.configurations) {
        DescriptorReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
        auto c = std::make_unique<USBConfiguration>();
        EXPECT_TRUE(c->parse(reader, id)) << name;
        // A parse can succeed and still leave bytes at the end unread. Only a reader standing at
        // its full length shows that the whole set was consumed.
        EXPECT_EQ(reader.position(), reader.length()) << name << " stops early";
        parsed->configurations.push_back(std::move(c));
    }
    return parsed;
}

TEST(SimProducts, ListsTheCatalogue) {
    const std::vector<std::string> names = sim::catalogueProductNames();
    EXPECT_EQ(names.size(), productCatalogue().size());
    EXPECT_EQ(names.front(), "PROD_ORVANE_BELMOC");
    sim::SimProduct p;
    // An unknown name is refused by the return value, which parseProduct turns into null.
    EXPECT_FALSE(sim::makeSimProduct("PROD_NOT_THERE", true, p));
    ASSERT_TRUE(sim::makeSimProduct("PROD_ORVANE_QRC2_UC3", true, p));
    // The release is the value that bcdDevice must carry, in binary-coded decimal, so 0x0200
    // stands for 2.00.
    EXPECT_EQ(p.identity.release, 0x0200);
    EXPECT_TRUE(p.identity.highSpeed);
}

TEST(SimProducts, EveryProductParsesWholeAtBothSpeeds) {
    // Taken before the first parse. Each holder dies at the end of its loop pass, so whatever is
    // still outstanding after the loops was left behind by a parse.
    const size_t poolAtStart = plat::poolOutstanding();
    for (const std::string& name : sim::catalogueProductNames()) {
        for (bool highSpeed : {false, true}) {
            SCOPED_TRACE(name + (highSpeed ? " high speed" : " full speed"));
            auto parsed = parseProduct(name, highSpeed);
            ASSERT_NE(parsed, nullptr);
            // The identity the product declares and the device descriptor it presents are separate
            // fields, and these lines keep them in step.
            EXPECT_EQ(parsed->device.idVendor, parsed->product.identity.vendorId);
            EXPECT_EQ(parsed->device.idProduct, parsed->product.identity.productId);
            EXPECT_EQ(parsed->device.bcdDevice, parsed->product.identity.release);
            // The count the device descriptor announces must match the configurations supplied: a
            // product with two configurations has to announce 2.
            EXPECT_EQ(parsed->device.bNumConfigurations, parsed->configurations.size());
            for (size_t i = 0; i < parsed->configurations.size(); ++i) {
                const USBConfiguration* c = parsed->configuration(i);
                EXPECT_EQ(c->interfaceCount(), c->numInterfaces());
                // The length the parsed configuration reports is compared with the size of the
                // same entry in the raw set, which works because both lists share their order.
                EXPECT_EQ(c->rawLength(), parsed->product.descriptors.configurations[i].size());
                for (int n = 0; n < c->numInterfaces(); ++n) EXPECT_NE(c->interfaceAt(n), nullptr);
            }
        }
    }
    EXPECT_EQ(plat::poolOutstanding(), poolAtStart);
}

// One family check: a product at a speed, and what its set must offer.
struct FamilyCase {
    const char* name;
    bool highSpeed;
    // Returns void so that it can use ASSERT macros. A failed ASSERT leaves only this check, and
    // the loop goes on to the next case.
    std::function<void(const ParsedProduct&)> check;
};

// Runs for PROD_V07_P01 at both speeds, so it may only ask for what holds at both: stereo playback
// at 48000 Hz in 24 bits and stereo recording at 44100 Hz in 16 bits. The interfaces are asserted
// first because the format lookups dereference them.
void classCompliantStereo(const ParsedProduct& p) {
    const USBConfiguration* c = p.configuration();
    ASSERT_NE(c->findAudioControlInterface(), nullptr);
    USBInterface* out = c->findAudioStreamingOutInterface();
    USBInterface* in = c->findAudioStreamingInInterface();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    const RKDeviceId id = p.device.id();
    EXPECT_NE(out->findAlternateForFormat(48000, 2, 24, id), nullptr);
    EXPECT_NE(in->findAlternateForFormat(44100, 2, 16, id), nullptr);
}

// Each entry is parsed afresh, so the order carries no meaning, and a product may appear once for
// each speed when the two present different interfaces.
const FamilyCase kFamilies[] = {
    {"PROD_V07_P01", true, classCompliantStereo},
    {"PROD_V07_P01", false, classCompliantStereo},
    {"PROD_V06_P01", false,
     [](const ParsedProduct& p) {
         USBInterface* out = p.configuration()->findAudioStreamingOutInterface();
         ASSERT_NE(out, nullptr);
         USBPipe* data = out->alternateAt(0)->findIsoOutDataPipe();
         ASSERT_NE(data, nullptr);
         // An asynchronous endpoint runs on the device's own clock, so the host needs a feedback
         // endpoint to learn the rate.
         EXPECT_EQ(data->syncType(), USBPipe::kSyncAsynchronous);
         // The feedback pipe is reached through the address the data endpoint names, which tests
         // the link between the two as well as their presence.
         USBPipe* feedback = out->alternateAt(0)->findPipeByAddress(data->synchAddress());
         ASSERT_NE(feedback, nullptr);
         EXPECT_TRUE(feedback->isIn());
         // Three bytes hold one full-speed feedback value, in 10.14 fixed point.
         EXPECT_EQ(feedback->maxPacketSize(), 3);
     }},
    {"PROD_V41_P01", true,
     [](const ParsedProduct& p) {
         // 0xEF is the miscellaneous device class, which devices that group interfaces by
         // association descriptors use.
         EXPECT_EQ(p.device.bDeviceClass, 0xEF);
         const USBConfiguration* c = p.configuration();
         ASSERT_NE(c->findAudioControlInterface(), nullptr);
         // Protocol 0x20 marks USB Audio 2.0, unlike the full-speed case of the same product
         // below.
         EXPECT_EQ(c->findAudioControlInterface()->interfaceProtocol(), 0x20);
         EXPECT_NE(c->findAudioStreamingOutInterface(), nullptr);
         EXPECT_NE(c->findAudioStreamingInInterface(), nullptr);
         ASSERT_NE(p.alternate(1, 1), nullptr);
         EXPECT_EQ(p.alternate(1, 1)->pipeCount(), 2);
         EXPECT_NE(p.alternate(2, 1), nullptr);
     }},
    // USB Audio 1.0 at full speed, at the product's own resolution.
    {"PROD_V41_P01", false,
     [](const ParsedProduct& p) {
         const USBConfiguration* c = p.configuration();
         USBInterface* out = c->findAudioStreamingOutInterface();
         USBInterface* in = c->findAudioStreamingInInterface();
         ASSERT_TRUE(out && in);
         EXPECT_NE(out->findAlternateForFormat(48000, 2, 32, p.device.id()), nullptr);
         EXPECT_NE(in->findAlternateForFormat(44100, 2, 16, p.device.id()), nullptr);
         // The lookup must not settle for a near match: 32 bits is found above, and 24 bits at the
         // same rate and channel count must find nothing.
         EXPECT_EQ(out->findAlternateForFormat(48000, 2, 24, p.device.id()), nullptr);
     }},
    {"PROD_V29_VOCETTA", false,
     [](const ParsedProduct& p) {
         // A recording-only product: the absent playback interface is as much a part of the check
         // as the one present.
         EXPECT_EQ(p.configuration()->findAudioStreamingOutInterface(), nullptr);
         EXPECT_NE(p.configuration()->findAudioStreamingInInterface(), nullptr);
     }},
    {"PROD_V21_BREVANT", false,
     [](const ParsedProduct& p) {
         EXPECT_NE(p.configuration()->findAudioStreamingOutInterface(), nullptr);
         EXPECT_EQ(p.configuration()->findAudioStreamingInInterface(), nullptr);
     }},
    {"PROD_ORVANE_P01", true,
     [](const ParsedProduct& p) {
         // The interfaces are fetched by number here, not by audio class, since interface 0 is
         // vendor specific. Alternate 1 of interface 0 carries the output pipes and alternate 1 of
         // interface 1 the bulk input.
         USBInterface* out = p.alternate(0, 1);
         USBInterface* in = p.alternate(1, 1);
         ASSERT_NE(out, nullptr);
         ASSERT_NE(in, nullptr);
         EXPECT_NE(out->findBulkOutPipe(0), nullptr);
         ASSERT_NE(out->findIsoOutPipeInRange(4, 4), nullptr);
         EXPECT_EQ(out->findBulkOutPipe(4)->endpointNumber(), 4);
         EXPECT_NE(out->findInterruptInPipe(), nullptr);
         EXPECT_NE(in->findBulkInPipe(), nullptr);
         EXPECT_TRUE(p.configuration()->findInterface(0)->isVendorSpecific());
     }},
    {"PROD_V40_P01", true,
     [](const ParsedProduct& p) {
         ASSERT_NE(p.alternate(1, 1), nullptr);
         EXPECT_NE(p.alternate(1, 1)->findIsoInDataPipe(), nullptr);
         // Input is isochronous in this family, so a bulk input pipe must be absent, the reverse
         // of what PROD_ORVANE_P01 has to offer.
         EXPECT_EQ(p.alternate(1, 1)->findBulkInPipe(), nullptr);
         EXPECT_NE(p.alternate(0, 1)->findBulkOutPipe(0), nullptr);
     }},
    {"PROD_HARLIX_P01", true,
     [](const ParsedProduct& p) {
         ASSERT_NE(p.alternate(0, 1), nullptr);
         ASSERT_NE(p.alternate(1, 1), nullptr);
         EXPECT_NE(p.alternate(0, 1)->findIsoOutDataPipe(), nullptr);
         EXPECT_NE(p.alternate(0, 1)->findInterruptOutPipe(), nullptr);
         EXPECT_NE(p.alternate(1, 1)->findBulkInPipe(), nullptr);
         ASSERT_NE(p.alternate(1, 1)->findIsoInDataPipe(), nullptr);
         EXPECT_EQ(p.alternate(1, 1)->findIsoInDataPipe()->interval(), 4);
     }},
    {"PROD_HARLIX_P01", false,
     [](const ParsedProduct& p) {
         // At full speed one alternate carries both directions, while the high-speed case above
         // finds output on interface 0 and input on interface 1.
         USBInterface* both = p.alternate(1, 1);
         ASSERT_NE(both, nullptr);
         EXPECT_NE(both->findIsoOutDataPipe(), nullptr);
         EXPECT_NE(both->findIsoInDataPipe(), nullptr);
         EXPECT_NE(both->findInterruptOutPipe(), nullptr);
         EXPECT_NE(both->findInterruptInPipe(), nullptr);
     }},
    {"PROD_V24_P02", true,
     [](const ParsedProduct& p) {
         EXPECT_NE(p.configuration()->findVendorSpecificInterface(), nullptr);
         ASSERT_NE(p.alternate(1, 1), nullptr);
         EXPECT_NE(p.alternate(1, 1)->findInterruptInPipe(), nullptr);
     }},
    {"PROD_MORLA_KM246", true,
     [](const ParsedProduct& p) {
         USBInterface* midi = p.configuration()->findInterface(3);
         ASSERT_NE(midi, nullptr);
         // Subclass 3 of the audio class is MIDI streaming.
         EXPECT_EQ(midi->interfaceSubclass(), 3);
         EXPECT_NE(midi->findBulkOutPipe(0), nullptr);
         EXPECT_NE(midi->findBulkInPipe(), nullptr);
         EXPECT_NE(p.alternate(1, 2), nullptr);
         EXPECT_NE(p.alternate(2, 2), nullptr);
     }},
    {"PROD_V05_P01", false,
     [](const ParsedProduct& p) {
         USBInterface* midi = p.configuration()->findMidiStreamingInterface();
         ASSERT_NE(midi, nullptr);
         EXPECT_EQ(midi->pipeCount(), 2);
     }},
    {"PROD_V14_P01", false,
     [](const ParsedProduct& p) {
         USBInterface* hid = p.configuration()->findHidInterface();
         ASSERT_NE(hid, nullptr);
         EXPECT_EQ(hid->hidDescriptorCount(), 1);
         EXPECT_NE(hid->findInterruptInPipe(), nullptr);
     }},
    {"PROD_V14_P02", true, [](const ParsedProduct& p) { EXPECT_EQ(p.configurations.size(), 2u); }},
    {"PROD_V14_P03", true, [](const ParsedProduct& p) { EXPECT_EQ(p.configurations.size(), 5u); }},
    {"PROD_QUILSTAD_FIELD_BOX", false,
     [](const ParsedProduct& p) {
         // An ASSERT, because the lines below dereference the second configuration.
         ASSERT_EQ(p.configurations.size(), 2u);
         EXPECT_EQ(p.configuration(0)->numInterfaces(), 4);
         ASSERT_NE(p.configuration(1)->findInterface(0), nullptr);
         EXPECT_EQ(p.configuration(1)->findInterface(0)->alternateCount(), 6);
         EXPECT_EQ(p.configuration(1)->findInterface(1)->alternateCount(), 6);
         // Setting number 6 exists although the count above is 6, so setting numbers cannot be
         // walked from 0 up to below alternateCount().
         EXPECT_NE(p.alternate(0, 6, 1)->findIsoInDataPipe(), nullptr);
         EXPECT_NE(p.alternate(1, 6, 1)->findIsoOutDataPipe(), nullptr);
     }},
    {"PROD_V26_DOCKIT", false,
     [](const ParsedProduct& p) {
         // Checks the bytes as the device sends them, before any repair.
         const std::vector<uint8_t>& raw = p.product.descriptors.configurations[0];
         // Interface descriptors directly at 9, 18 and 27: the class and
         // subclass bytes that intake repairs are 14/15, 23/24 and 32/33.
         for (size_t at : {9u, 18u, 27u}) EXPECT_EQ(raw[at + 1], 0x04);
         // An interface descriptor holds its class at offset 5 and its subclass at offset 6, so
         // for the one at 9 they fall at 14 and 15. 0xFF is the vendor-specific class.
         EXPECT_EQ(raw[14], 0xFF);
         EXPECT_EQ(raw[15], 0x01);
         EXPECT_EQ(raw[23], 0xFF);
         EXPECT_EQ(raw[32], 0xFF);
         EXPECT_EQ(raw[33], 0x02);
         ASSERT_NE(p.alternate(1, 1), nullptr);
     }},
    {"PROD_V35_P01", false,
     [](const ParsedProduct& p) {
         const std::vector<uint8_t>& raw = p.product.descriptors.configurations[0];
         // The first interface descriptor follows the 9-byte configuration header: its type is at
         // 9 + 1 and its class at 9 + 5.
         EXPECT_EQ(raw[10], 0x04);
         EXPECT_EQ(raw[14], 0xFF);
         EXPECT_NE(p.alternate(0, 2), nullptr);
     }},
    {"PROD_V25_P02", true,
     [](const ParsedProduct& p) {
         EXPECT_EQ(p.configuration()->findInterface(1)->alternateCount(), 8);
         EXPECT_EQ(p.configuration()->findInterface(2)->alternateCount(), 3);
     }},
    {"PROD_V27_P01", true,
     [](const ParsedProduct& p) {
         const USBConfiguration* c = p.configuration();
         ASSERT_NE(c->findMidiStreamingInterface(), nullptr);
         EXPECT_EQ(c->findMidiStreamingInterface()->number(), 4);
         EXPECT_NE(c->findInterface(3)->findBulkInPipe(), nullptr);
         // 10 is the interface's number, not its position, and the format asked for has four
         // channels.
         EXPECT_NE(c->findInterface(10)->findAlternateForFormat(48000, 4, 24, p.device.id()), nullptr);
     }},
    {"PROD_V02_P01", false,
     [](const ParsedProduct& p) {
         USBInterface* a = p.alternate(1, 1);
         ASSERT_NE(a, nullptr);
         ASSERT_NE(a->formatDescriptorAt(1), nullptr);
         EXPECT_EQ(a->formatDescriptorAt(1)->channels(), 2);
         // 784 bytes, within the 1023 that a full-speed isochronous packet may carry.
         EXPECT_EQ(a->findIsoOutDataPipe()->maxPacketSize(), 49 * 8 * 2);
     }},
    {"PROD_V25_TESSEL", false,
     [](const ParsedProduct& p) {
         USBInterface* in = p.configuration()->findAudioStreamingInInterface();
         ASSERT_NE(in, nullptr);
         EXPECT_NE(in->findAlternateForFormat(48000, 1, 16, p.device.id()), nullptr);
     }},
};

// An unknown name ends the whole test here, whereas a failed assertion inside a check ends that
// check alone.
TEST(SimProducts, FamiliesPresentWhatTheDriverLooksFor) {
    for (const FamilyCase& f : kFamilies) {
        SCOPED_TRACE(std::string(f.name) + (f.highSpeed ? " high speed" : " full speed"));
        auto parsed = parseProduct(f.name, f.highSpeed);
        ASSERT_NE(parsed, nullptr);
        f.check(*parsed);
    }
}

TEST(SimProducts, StringsNameTheProduct) {
    sim::SimProduct p;
    ASSERT_TRUE(sim::makeSimProduct("PROD_V21_TONARA_QUAY", false, p));
    EXPECT_FALSE(p.descriptors.strings[1].empty());
    // The name without its PROD_ prefix and with spaces for underscores.
    EXPECT_EQ(p.descriptors.strings[2], u"V21 TONARA QUAY");
    // Byte 14 of a device descriptor is the index of the manufacturer string and byte 15 that of
    // the product string, so 1 refers to strings[1].
    EXPECT_EQ(p.descriptors.device[14], 1);
    ASSERT_TRUE(sim::makeSimProduct("PROD_V11_LARK_MINIM", false, p));
    // Index 0 means the device has no such string.
    EXPECT_EQ(p.descriptors.device[14], 0);
    EXPECT_EQ(p.descriptors.device[15], 0);
    // Asks with count() because strings[2] would insert an empty entry. The object is reused, so
    // this also shows that the earlier product's name is gone.
    EXPECT_EQ(p.descriptors.strings.count(2), 0u);
}

}  // namespace

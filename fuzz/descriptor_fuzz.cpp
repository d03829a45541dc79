// Parses random configuration descriptor sets into the descriptor model,
// summarizes them, walks every accessor and the builder operations that
// intake's fix-ups use, and frees the model. Aborts when a parse leaves pool
// allocations behind.
//
// Input: byte 0 picks the device identity (a catalogue product, so that the
// product rate lists and synthesized formats are reached), byte 1 the speed,
// the mutations and whether the product's synthesized formats are applied
// to the parsed tree (walked again after); the rest is the set.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>

#include "common/descriptor_snapshot.h"
#include "common/device_descriptor_record.h"
#include "common/device_specific.h"
#include "common/product_catalogue.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/family/synthesized_formats.h"
#include "platform/kernel/pool.h"

namespace {

// The accessors' results are summed into a volatile, so the compiler must perform every read and
// cannot drop calls whose value nobody uses. The sum is unsigned and may wrap; its value is never
// checked.
volatile uint32_t gSink;

void touch(uint32_t value) { gSink = gSink + value; }

// Reads through a const pointer, so a pipe is never changed here. USB allows one to three
// transactions per microframe, but the two-bit field in wMaxPacketSize can also encode a reserved
// fourth value. Random bytes reach that value, so the range check at the end must hold for them
// too.
void walkPipe(const USBPipe* pipe) {
    touch(pipe->address() + pipe->endpointNumber() + pipe->attributes() + pipe->rawMaxPacketSize());
    touch(pipe->transactions() + pipe->maxPacketSize() + pipe->interval() + pipe->refresh());
    touch(pipe->synchAddress() + pipe->syncType() + pipe->classAttributes() + pipe->maxPacketsOnly());
    touch(pipe->lockDelayUnits() + pipe->lockDelay() + pipe->isIsoInData() + pipe->isIsoOutData());
    touch(pipe->isIsoOutInRange(4, 4) + pipe->isInterruptIn() + pipe->isInterruptOut() + pipe->isBulkIn() +
          pipe->isBulkOut());
    if (pipe->transactions() < 1 || pipe->transactions() > 3) std::abort();
}

void walkStreaming(USBAudioStreaming* d) {
    touch(d->isFormatTypeI() + d->channels() + d->subframeSize() + d->bitResolution() + d->isContinuous());
    touch(d->lowerRate() + d->upperRate());
    const uint32_t count = d->rateCount();
    // A rate takes three bytes, so the limit is the number of whole triplets that fit in the
    // stored copy behind its header; the division discards a partial one.
    if (count > (USBAudioStreaming::kCopySize - USBAudioStreaming::kHeaderLength) / 3) std::abort();
    // The loop runs one index past the last rate on purpose: rateAt must tolerate an index equal
    // to the count, and with no rates it is still called once, with 0.
    for (uint32_t i = 0; i <= count; ++i) touch(d->rateAt(i));
}

// Reads the interface first, then recurses into its alternates, and changes the tree only at the
// end. With mutate set, each alternate has therefore been changed before its parent is, while the
// parent's own format queries above have already run on the parsed state.
void walkInterface(USBInterface* i, const RKDeviceId& id, bool mutate) {
    touch(i->number() + i->alternateSetting() + i->numEndpoints() + i->interfaceClass() + i->interfaceSubclass());
    touch(i->interfaceProtocol() + i->stringIndex() + i->rawLength());
    // Touching each byte up to the reported length lets a memory checker catch a length larger
    // than the storage behind it.
    for (uint32_t b = 0; b < i->rawLength(); ++b) touch(i->rawData()[b]);
    touch(i->isAudioControl() + i->isAudioStreaming() + i->isAudioStreamingIn() + i->isAudioStreamingOut());
    touch(i->isMidiStreaming() + i->isHid() + i->isVendorSpecific());
    // The lookups may find nothing, so their results are only compared with null; the pipes
    // themselves are walked by index below. Address 0x81 is endpoint 1 in the IN direction.
    const USBPipe* found[] = {i->findIsoInDataPipe(),   i->findIsoOutDataPipe(),   i->findIsoOutPipeInRange(4, 4),
                              i->findInterruptInPipe(), i->findInterruptOutPipe(), i->findBulkInPipe(),
                              i->findBulkOutPipe(0),    i->findBulkOutPipe(4),     i->findPipeByAddress(0x81)};
    for (const USBPipe* p : found) touch(p != nullptr);
    for (int p = 0; p < i->pipeCount(); ++p) walkPipe(i->pipeAt(p));
    for (int s = 0; s < i->formatDescriptorCount(); ++s) walkStreaming(i->formatDescriptorAt(s));
    for (int a = 0; a < i->audioControlCount(); ++a) {
        const USBAudioControl* c = i->audioControlAt(a);
        // Checked before the loop, which would otherwise read past the copy when the length is too
        // large.
        if (c->length() > USBAudioControl::kCopySize) std::abort();
        for (uint32_t b = 0; b < c->length(); ++b) touch(c->bytes()[b]);
    }
    for (int h = 0; h < i->hidDescriptorCount(); ++h) {
        const USBHidDescriptor* d = i->hidDescriptorAt(h);
        touch(d->bcdHID() + d->countryCode() + d->numDescriptors() + d->classDescriptorType() +
              d->classDescriptorLength());
    }
    for (uint32_t rate : {0u, 44100u, 48000u, 96000u})
        for (uint32_t bits : {16u, 24u}) {
            touch(i->matchesFormat(rate, 2, bits, id));
            touch(i->findAlternateForFormat(rate, 2, bits, id) != nullptr);
        }
    for (int a = 0; a <= 2; ++a) touch(i->findAlternateSetting(static_cast<uint8_t>(a)) != nullptr);
    // Starting at -1 makes the first search begin at 0. Each hit resumes one past the returned
    // index, so a hit at 2 continues at 3, and a negative result ends the loop. It terminates only
    // if the returned index keeps advancing. The limits are checked on the last, unsuccessful call
    // as well.
    int index = -1;
    do {
        AlternateSummary summary = {};
        index = i->summarizeFormat(summary, id, index + 1);
        if (summary.endpointCount > kSnapshotMaxEndpoints || summary.format.rateCount > kSnapshotMaxRates)
            std::abort();
    } while (index >= 0);
    for (int a = 0; a < i->alternateCount(); ++a) walkInterface(i->alternateAt(a), id, mutate);

    if (mutate) {
        // What the synthesized formats and the fix-ups do to the tree.
        if (USBAudioStreaming* d = i->getOrAddFormatDescriptor(0)) {
            d->setChannels(8);
            d->clearRate(0);
            d->addDiscreteRate(48000);
        }
        if (USBAudioStreaming* d = i->addFormatDescriptor()) {
            d->buildFormatTypeI(2, 24);
            // Adds rates until the descriptor refuses more, so the walk that follows tests the
            // count limit on a full descriptor. The loop relies on addRates returning false once
            // there is no room.
            while (d->addRates(0x1FF)) {
            }
            walkStreaming(d);
        }
        i->markAsAudioStreaming();
        touch(i->isAudioStreamingIn() + i->isAudioStreamingOut());
    }
}

// The remainder maps any selector byte to a valid entry: with 10 entries, 23 picks entry 3. The
// catalogue must not be empty, and its entries must outlive the local variable, since a reference
// to one is returned.
const CatalogueEntry& pickProduct(uint8_t selector) {
    const auto catalogue = productCatalogue();
    return catalogue[selector % catalogue.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const CatalogueEntry& product = pickProduct(data[0]);
    // The three flags are independent bits: a value of 5 sets high speed and synthesized formats
    // but leaves the tree unmutated.
    const bool highSpeed = data[1] & 1;
    const bool mutate = data[1] & 2;
    const bool synthesize = data[1] & 4;
    const uint8_t* set = data + 2;
    const uint32_t length = static_cast<uint32_t>(size - 2);
    const RKDeviceId id{product.key.vendorId, product.key.productId, defaultRelease(product.key)};

    // Taken before the block opens, so that everything allocated inside it counts.
    const size_t poolAtStart = plat::poolOutstanding();
    {
        DescriptorReader deviceReader(set, length);
        DeviceDescriptorRecord device;
        device.parse(deviceReader);
        touch(device.idVendor + device.bNumConfigurations);
        DeviceSpecific spec;
        spec.initDevSpec(id.mVendorId, id.mProductId, id.mRelease);
        if (highSpeed) spec.setHighSpeed();
        // The channel counts reuse the first two bytes of the set, or 0 where the set is shorter.
        // Any byte up to 255 can arrive, and the getters must still stay within 32 inputs and 16
        // outputs.
        spec.setChannelCounts(length > 0 ? set[0] : 0, length > 1 ? set[1] : 0);
        if (spec.getInputChannels() > 32 || spec.getOutputChannels() > 16) std::abort();

        // A second reader starts again at the first byte, so the device record parse above
        // consumes nothing from the configuration.
        DescriptorReader reader(set, length);
        auto* configuration = new USBConfiguration;
        if (!configuration) return 0;
        if (configuration->parse(reader, id)) {
            if (reader.position() > reader.length() || configuration->rawLength() > length) std::abort();
            touch(configuration->numInterfaces() + configuration->configurationValue() +
                  configuration->configurationString() + configuration->attributes() + configuration->maxPower());
            const USBInterface* found[] = {configuration->findAudioControlInterface(),
                                           configuration->findAudioStreamingInInterface(),
                                           configuration->findAudioStreamingOutInterface(),
                                           configuration->findHidInterface(),
                                           configuration->findVendorSpecificInterface(),
                                           configuration->findMidiStreamingInterface(),
                                           configuration->findInterface(1)};
            for (const USBInterface* i : found) touch(i != nullptr);
            for (int n = 0; n < configuration->interfaceCount(); ++n)
                walkInterface(configuration->interfaceAt(n), id, mutate);
            auto summary = std::make_unique<ConfigurationSummary>();
            configuration->summarize(*summary, id);
            if (summary->interfaceCount > kSnapshotMaxInterfaces) std::abort();
            for (int n = 0; n < summary->interfaceCount; ++n)
                if (summary->interfaces[n].alternateCount > kSnapshotMaxAlternates) std::abort();
        }
        // Reached after a failed parse too, so a partly built tree must withstand both the
        // synthesized formats and deletion.
        if (synthesize) {
            // The list holds the configuration and deletes it with itself,
            // as the device's configuration list does.
            KeRefList configurations;
            if (!configurations.add(configuration)) std::abort();
            USB::buildDummyDescriptor(configurations, spec);
            USB::buildDummyDescriptor(configurations, spec);  // intake runs it after every configuration
            // Mutation is off because the first walk has already applied it when the flag was set
            // and the parse succeeded.
            for (int n = 0; n < configuration->interfaceCount(); ++n)
                walkInterface(configuration->interfaceAt(n), id, false);
        } else {
            // Only this branch deletes directly; with a list as owner, a second delete would free
            // the tree twice.
            delete configuration;
        }
    }
    // Compared only after the block has closed, when the readers, the summary and the list have
    // been destroyed.
    if (plat::poolOutstanding() != poolAtStart) {
        std::fprintf(stderr, "pool allocations left behind:\n%s", plat::poolReport().c_str());
        std::abort();
    }
    return 0;
}

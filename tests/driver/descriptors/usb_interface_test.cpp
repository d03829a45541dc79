// Interface queries: pipe finders, format matching, the descriptor slots
// that synthesized formats use, and HID and audio-control copies.
#include <gtest/gtest.h>

#include "sim/descriptor_builder.h"
#include "tests/driver/descriptors/descriptor_model_fixture.h"

namespace {

using sim::DescriptorBuilder;
using InterfaceTest = DescriptorModelTest;

// The finders walk the pipes in descriptor order, so the builder's order fixes each expected
// result. Setting 1 holds eight pipes with several of some kinds, which shows both which pipe wins
// and which ones a finder must pass over.
TEST_F(InterfaceTest, FindersPickTheFirstPipeOfEachKind) {
    DescriptorBuilder b;
    b.interface(0, 0, 0xFF, 0);
    b.interface(0, 1, 0xFF, 0);
    // The order here is also the pipe index: 0x01 is pipe 0, 0x03 pipe 1, 0x04 pipe 2 and 0x85
    // pipe 3, which the lookup by address relies on below. The isochronous OUT pipe 0x03 carries 4
    // bytes, too small for a data pipe, so the data finder has to go past it to 0x08.
    b.endpoint(0x01, 0x02, 512, 0).endpoint(0x03, 0x05, 4, 4).endpoint(0x04, 0x02, 512, 0);
    b.endpoint(0x85, 0x03, 64, 1).endpoint(0x06, 0x03, 16, 1).endpoint(0x82, 0x02, 512, 0);
    b.endpoint(0x87, 0x05, 200, 1).endpoint(0x08, 0x09, 300, 1);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    USBInterface* a = c->interfaceAt(0)->findAlternateSetting(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pipeAt(0)->owner(), a);
    // Argument 0 accepts the first bulk OUT pipe; another value asks for that endpoint number. So
    // 4 skips 0x01 and gives 0x04, and 9 gives null.
    EXPECT_EQ(a->findBulkOutPipe(0)->address(), 0x01);
    EXPECT_EQ(a->findBulkOutPipe(4)->address(), 0x04);
    EXPECT_EQ(a->findBulkOutPipe(9), nullptr);
    EXPECT_EQ(a->findIsoOutPipeInRange(4, 4)->address(), 0x03);
    EXPECT_EQ(a->findInterruptInPipe()->address(), 0x85);
    EXPECT_EQ(a->findInterruptOutPipe()->address(), 0x06);
    EXPECT_EQ(a->findBulkInPipe()->address(), 0x82);
    EXPECT_EQ(a->findIsoInDataPipe()->address(), 0x87);
    EXPECT_EQ(a->findIsoOutDataPipe()->address(), 0x08);
    EXPECT_EQ(a->findPipeByAddress(0x85), a->pipeAt(3));
    EXPECT_EQ(a->findPipeByAddress(0x99), nullptr);
    // Vendor class: not audio streaming, whatever the pipes.
    EXPECT_FALSE(c->interfaceAt(0)->isAudioStreamingIn());
    // The mark overrides the declared class 0xFF. After it, the data pipes 0x87 and 0x08 of
    // setting 1 answer for the two directions.
    c->interfaceAt(0)->markAsAudioStreaming();
    EXPECT_TRUE(c->interfaceAt(0)->isAudioStreamingIn());
    EXPECT_TRUE(c->interfaceAt(0)->isAudioStreamingOut());
}

TEST_F(InterfaceTest, FormatSearchWalksTheSettingsInOrder) {
    DescriptorBuilder b;
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeIContinuous(2, 24, 8000, 96000);
    b.audioEndpoint(0x81, 0x05, 294, 1);
    b.interface(1, 2, 1, 2).asGeneral(1).formatTypeI(2, 16, {44100}).formatTypeI(2, 24, {48000, 96000});
    b.audioEndpoint(0x81, 0x05, 600, 1);
    const RKDeviceId id{0x1234, 0x5678, 0};
    USBConfiguration* c = parse(b.build(), id);
    ASSERT_NE(c, nullptr);
    USBInterface* i = c->interfaceAt(0);
    USBInterface* one = i->findAlternateSetting(1);
    USBInterface* two = i->findAlternateSetting(2);
    // Both settings offer 48000 Hz at 24 bits: setting 1 by its range of 8000 to 96000, setting 2
    // by a listed rate. The lower setting wins. The next request has 16 bits, which setting 1
    // lacks, so it falls through to setting 2.
    EXPECT_EQ(i->findAlternateForFormat(48000, 2, 24, id), one);
    EXPECT_EQ(i->findAlternateForFormat(44100, 2, 16, id), two);
    EXPECT_EQ(i->findAlternateForFormat(192000, 2, 24, id), nullptr);
    EXPECT_EQ(i->findAlternateForFormat(48000, 4, 24, id), nullptr);
    EXPECT_TRUE(two->matchesFormat(96000, 2, 24, id));
    // Setting 2 has 16 bits and it has 96000 Hz, but in different format descriptors. Rate and
    // sample size must match within one descriptor.
    EXPECT_FALSE(two->matchesFormat(96000, 2, 16, id));
    // Rates cleared to 0 match nothing.
    two->formatDescriptorAt(2)->clearRate(0);
    // Slot 0 is the general descriptor, so index 2 is the 24-bit format, and its rate 0 was 48000.
    // A cleared rate stays in the list as 0, so a request for 0 Hz must be refused too.
    EXPECT_FALSE(two->matchesFormat(48000, 2, 24, id));
    EXPECT_FALSE(two->matchesFormat(0, 2, 24, id));
    // Only audio-streaming interfaces are searched.
    i->setInterfaceClass(0xFF);
    EXPECT_EQ(i->findAlternateForFormat(48000, 2, 24, id), nullptr);
}

TEST_F(InterfaceTest, FormatDescriptorSlots) {
    DescriptorBuilder b;
    b.interface(0, 0, 0xFF, 0);
    b.interface(0, 1, 0xFF, 0).endpoint(0x01, 0x05, 400, 1);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    USBInterface* a = c->interfaceAt(0)->findAlternateSetting(1);
    // A slot can be added just at the end of the list. With no slots yet, index 1 would leave a
    // gap and gives null, while index 0 creates the first.
    EXPECT_EQ(a->getOrAddFormatDescriptor(1), nullptr);
    USBAudioStreaming* first = a->getOrAddFormatDescriptor(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(a->getOrAddFormatDescriptor(0), first);
    first->buildFormatTypeI(2, 24);
    // The mask has to include 44100 Hz, because the format search below finds this setting by that
    // rate.
    first->addRates(0x6);
    USBAudioStreaming* second = a->addFormatDescriptor();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(a->getOrAddFormatDescriptor(1), second);
    EXPECT_EQ(a->formatDescriptorCount(), 2);
    // Without the mark the search would return null, since both settings declare the vendor class.
    c->interfaceAt(0)->markAsAudioStreaming();
    const RKDeviceId id{};
    EXPECT_EQ(c->interfaceAt(0)->findAlternateForFormat(44100, 2, 24, id), a);
    AlternateSummary s = {};
    EXPECT_EQ(a->summarizeFormat(s, id, 0), 0);
    // Slot 1 exists, but no format was built in it, so its summary is refused with -1.
    EXPECT_EQ(a->summarizeFormat(s, id, 1), -1);
    EXPECT_EQ(s.endpoints[0].maxPacketSize, 400);
}

TEST_F(InterfaceTest, ClearEmptiesTheSetting) {
    DescriptorBuilder b;
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 24, {48000}).audioEndpoint(0x01, 0x09, 294, 1);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    USBInterface* a = c->interfaceAt(0)->findAlternateSetting(1);
    // Clearing empties the setting but leaves it in the interface's list, so the searches below
    // still visit it and must cope with having no pipes and no formats.
    a->clear();
    EXPECT_EQ(a->pipeCount(), 0);
    EXPECT_EQ(a->formatDescriptorCount(), 0);
    EXPECT_EQ(a->rawLength(), 0u);
    EXPECT_EQ(a->rawReader().length(), 0u);
    EXPECT_EQ(a->interfaceClass(), 0);
    EXPECT_EQ(c->interfaceAt(0)->findAlternateForFormat(48000, 2, 24, {}), nullptr);
    EXPECT_FALSE(c->interfaceAt(0)->isAudioStreamingOut());
}

TEST_F(InterfaceTest, HidDescriptorReadsItsFirstNineBytes) {
    DescriptorBuilder b;
    b.interface(2, 0, 3, 0).hid(0x3F, {{0x23, 0x0010}}).endpoint(0x84, 0x03, 8, 10);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    USBInterface* hid = c->findHidInterface();
    ASSERT_NE(hid, nullptr);
    ASSERT_EQ(hid->hidDescriptorCount(), 1);
    const USBHidDescriptor* d = hid->hidDescriptorAt(0);
    EXPECT_EQ(d->bcdHID(), 0x0111);
    // The count covers both class descriptors, although the copy holds the type and length of the
    // first alone.
    EXPECT_EQ(d->numDescriptors(), 2);
    EXPECT_EQ(d->classDescriptorType(), 0x22);
    EXPECT_EQ(d->classDescriptorLength(), 0x3F);
    // The second class descriptor's three bytes were taken as the next
    // descriptor (length 0x23, type 0x10), which ends the setting before
    // its endpoint.
    EXPECT_EQ(hid->pipeCount(), 0);
}

TEST_F(InterfaceTest, AudioControlCopiesKeepTheirBytes) {
    DescriptorBuilder b;
    b.interface(0, 0, 1, 1).acHeader({1, 2}).inputTerminal(1, 0x0101, 2).featureUnit(2, 1, 2);
    b.outputTerminal(3, 0x0301, 2);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    USBInterface* ac = c->interfaceAt(0);
    ASSERT_EQ(ac->audioControlCount(), 4);
    EXPECT_EQ(ac->audioControlAt(0)->subtype(), 0x01);
    // Eight fixed bytes plus one for each of the two interface numbers.
    EXPECT_EQ(ac->audioControlAt(0)->length(), 10u);
    // Byte 5 is the low byte of the total: 10 + 12 + 10 + 9 = 41, counting the header itself and
    // the three units behind it.
    EXPECT_EQ(ac->audioControlAt(0)->bytes()[5], 10 + 12 + 10 + 9);  // header's wTotalLength
    EXPECT_EQ(ac->audioControlAt(2)->subtype(), 0x06);
    // Byte 3 is the unit or terminal ID, so these checks also show that the copies stay in
    // descriptor order.
    EXPECT_EQ(ac->audioControlAt(2)->bytes()[3], 2);
    EXPECT_EQ(ac->audioControlAt(3)->bytes()[3], 3);
}

}  // namespace

// The device object's construction and teardown: what it holds from the
// start, the settings it saves at teardown (only once it has settings of its
// own), and the register byte that only its one product writes back.
#include <gtest/gtest.h>

#include "tests/driver/device/rk_device_fixture.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace {

using DeviceObjectTest = RKDeviceTest;

TEST_F(DeviceObjectTest, ConstructionHoldsItsBuffersPoolsAndEmptyFileLists) {
    device = new RKDevice(nullptr, nullptr, false);
    EXPECT_TRUE(device->mpDMAAudioInBuffer);
    EXPECT_TRUE(device->mMixBuffer);
    EXPECT_TRUE(device->mMatrixMixBuffer);
    EXPECT_NE(device->getDescriptorSnapshot(), nullptr);
    ASSERT_NE(device->mAllFiles, nullptr);
    EXPECT_EQ(device->mAllFiles->count(), 0);
    EXPECT_EQ(device->attachedFileList().count(), 0);
    EXPECT_EQ(device->attachCount(), 0);
    EXPECT_EQ(device->mIsocIn.mInPool.count(), 10);
    EXPECT_EQ(device->mIsocOut.mOutPool.count(), 5);
    EXPECT_EQ(device->mFeedback.mFeedbackPool.count(), 10);
    EXPECT_EQ(device->mKeepAlive.mKeepAlivePool.count(), 10);
    EXPECT_EQ(device->mIsocIn.mInPool.validSlots(), 0);  // allocated at device start
    EXPECT_EQ(device->mBulkWireBits, 16u);
    EXPECT_EQ(device->mFirstDescriptorCall, 1);
    EXPECT_FALSE(device->m_bStreamingStarted);
    EXPECT_TRUE(device->mBank.threadRuns());
}

TEST_F(DeviceObjectTest, ADeviceWithoutItsDescriptorSavesNoSettingsAtTeardown) {
    device = new RKDevice(nullptr, nullptr, false);
    delete device;
    device = nullptr;
    EXPECT_FALSE(plat::registry().getValue(kParametersKeyPath, u"Frequency").has_value());

    intake("PROD_V24_P01", true);
    device->getStreamFormat().Frequency = 96000;
    delete device;
    device = nullptr;
    auto stored = plat::registry().getValue(kParametersKeyPath, u"Frequency");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}));
}

using DeviceRegisterByteTest = StreamingTest;

// Configuration done leaves the byte cleared on every product; only the
// product that has the register writes it back when it goes.
TEST_F(DeviceRegisterByteTest, OnlyTheProductWithTheRegisterWritesItsByteBack) {
    struct Case {
        const char* product;
        UCHAR inMemory;
        ULONG stored;
    } cases[] = {{"PROD_V24_P01", 0x00, 0x55}, {"PROD_V20_VEY", 0xE7, 0xE7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        setServiceValue(u"VeyCPLDByte", 0x55);
        plug(c.product);
        ASSERT_TRUE(started());
        EXPECT_EQ(dev()->VeyCPLDByte, 0x55);
        dev()->VeyCPLDByte = c.inMemory;
        machine->unplug(port);
        machine->unloadDriver();
        EXPECT_EQ(serviceValue(u"VeyCPLDByte"), c.stored);
    }
}

}  // namespace

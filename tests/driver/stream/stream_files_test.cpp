// Client stream files joining and leaving the stream over a simulated
// interface: the first attach starts streaming and later ones do not, a
// listed file is not listed twice, an attach after a stop that left files
// attached starts the stream again, the last detach leaves it running, and a
// stream start sets every attached client up again by the driver's own state
// whatever its block's header says.
#include <gtest/gtest.h>

#include "common/client_shared_memory.h"
#include "driver/frame/ke_pool.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace {

struct StreamFilesTest : StreamingTest {
    void SetUp() override {
        StreamingTest::SetUp();
        plugStarted("PROD_V24_P01");
    }
    void TearDown() override {
        for (RKDeviceFile* file : files) {
            KeDispatchLock lock(kd(), "test");
            dev()->detachStreamFile(file);
            delete file;
        }
        for (RkClientSM* block : blocks) poolFree(block, sizeof(RkClientSM));
        StreamingTest::TearDown();
    }
    RKDeviceFile* newFile() {
        files.push_back(new RKDeviceFile(dev(), nullptr));
        return files.back();
    }
    // A client block in driver memory, mapped the way the audio adapter's is.
    RkClientSM* mapBlock(RKDeviceFile* file) {
        auto* block = static_cast<RkClientSM*>(poolAllocZeroed(sizeof(RkClientSM)));
        blocks.push_back(block);
        EXPECT_NE(file->mClientBuffer.map(block, sizeof(RkClientSM), KernelMode), nullptr);
        return block;
    }
    void attach(RKDeviceFile* file) {
        KeDispatchLock lock(kd(), "test");
        dev()->attachStreamFile(file);
    }
    void detach(RKDeviceFile* file) {
        KeDispatchLock lock(kd(), "test");
        dev()->detachStreamFile(file);
    }
    size_t starts() { return plat::debugSink().count("RKDevice::startStreaming\n"); }

    std::vector<RKDeviceFile*> files;
    std::vector<RkClientSM*> blocks;
};

TEST_F(StreamFilesTest, TheFirstAttachStartsStreamingAndTheLastDetachLeavesItRunning) {
    RKDevice* d = dev();
    RKDeviceFile* a = newFile();
    RKDeviceFile* b = newFile();
    plat::debugSink().clear();
    attach(a);
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(d->m_bStreamingStarted);
    EXPECT_TRUE(d->mAttachPending);
    EXPECT_EQ(d->attachCount(), 1);
    d->mAttachPending = 0;  // as a service pass that attached the file
    attach(b);
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(d->mAttachPending);
    EXPECT_EQ(d->attachCount(), 2);
    EXPECT_EQ(d->attachedFileList().count(), 2);
    detach(a);
    detach(b);
    detach(b);  // not listed any more: no change
    EXPECT_EQ(d->attachCount(), 0);
    EXPECT_EQ(d->attachedFileList().count(), 0);
    EXPECT_TRUE(d->m_bStreamingStarted);
    EXPECT_EQ(a->referenceCount(), 0);
}

TEST_F(StreamFilesTest, AListedFileIsNotListedTwiceAndWaitsForItsHandshakeAgain) {
    RKDevice* d = dev();
    RKDeviceFile* a = newFile();
    attach(a);
    d->mAttachPending = 0;
    attach(a);
    EXPECT_EQ(d->attachedFileList().count(), 1);
    EXPECT_EQ(d->attachCount(), 1);
    EXPECT_EQ(a->referenceCount(), 1);
    EXPECT_TRUE(d->mAttachPending);
    attach(nullptr);
    EXPECT_EQ(d->attachCount(), 1);
}

// A rate changed in place leaves the stream stopped with its files attached;
// the next attach starts it again.
TEST_F(StreamFilesTest, AnAttachAfterAStopThatLeftFilesAttachedStartsTheStreamAgain) {
    RKDevice* d = dev();
    RKDeviceFile* a = newFile();
    attach(a);
    StreamFormat f = format();
    f.Frequency = 48000;
    setFormat(f);
    ASSERT_FALSE(d->m_bStreamingStarted);
    ASSERT_EQ(d->attachCount(), 1);
    plat::debugSink().clear();
    device->clearRequestLog();
    attach(newFile());
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(d->m_bStreamingStarted);
    EXPECT_EQ(rateRequests(48000), 0u);  // the rate was set in place already
}

TEST_F(StreamFilesTest, StreamStartSetsEveryAttachedClientUpAgainByTheDriversOwnState) {
    RKDevice* d = dev();
    RKDeviceFile* a = newFile();
    RkClientSM* block = mapBlock(a);
    attach(a);
    ASSERT_TRUE(d->m_bStreamingStarted);
    EXPECT_EQ(block->rtsFramePosIn, kClientNotAttached);
    EXPECT_EQ(a->mOutputState.channels, format().OutChannels);
    // The client was attached by a pass; then it scribbles over its header.
    a->m_bIsFileReady = 1;
    block->rtsFramePosIn = 1234;
    block->output.mChannelsPerFrame = 0;
    block->output.mMaxFrames = 0xFFFFFFFF;
    block->output.mWritePos = 99;
    {
        KeDispatchLock lock(kd(), "test");
        d->startStream();
    }
    EXPECT_FALSE(a->m_bIsFileReady);
    EXPECT_EQ(block->rtsFramePosIn, kClientNotAttached);
    EXPECT_EQ(block->output.mChannelsPerFrame, format().OutChannels);
    EXPECT_EQ(block->output.mWritePos, 0u);
    EXPECT_EQ(a->mOutChannels, format().OutChannels);
    EXPECT_EQ(a->mInChannels, format().InChannels);
    EXPECT_EQ(a->mOutputState.channels, format().OutChannels);
    EXPECT_EQ(a->mOutputState.maxFrames, AudioSM::nMaxSamples / format().OutChannels);
    EXPECT_TRUE(d->mAttachPending);
    a->releaseClientBuffer();
}

}  // namespace

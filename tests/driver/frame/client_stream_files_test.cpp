// Client stream files over the control interface: the attach request that
// maps a client's block and starts the stream, the handshake that waits for
// the client, the buffer trigger and its time stamp (from the service pass
// and from the position DPC), blocks that cannot be mapped, repeated and
// stopping requests, the close of an attached file, and the detach of every
// file but one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel/clock.h"

#include "driver/frame/ke_wait.h"
#include "tests/driver/frame/client_stream_fixture.h"

namespace {

using open_files_test::ClientStreamTest;

TEST_F(ClientStreamTest, AttachSetsTheBlockUpForTheStreamAndWaitsForTheClient) {
    Client& c = newClient();
    RKDeviceFile* file = fileOf(c);
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(dev()->isStreaming());
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    const StreamFormat& format = dev()->getStreamFormat();
    // The ring is the device's output format, whatever the client left in it.
    EXPECT_EQ(c.block->output.mChannelsPerFrame, format.OutChannels);
    EXPECT_EQ(c.block->output.mSampleRate, static_cast<int32_t>(format.Frequency));
    EXPECT_EQ(c.block->output.mWritePos, 0u);
    EXPECT_EQ(c.block->rtsFramePosIn, kClientNotAttached);
    EXPECT_EQ(file->mOutChannels, format.OutChannels);
    EXPECT_EQ(file->mInChannels, format.InChannels);
    // The first attached file starts the stream; the client is not served yet.
    EXPECT_TRUE(dev()->isStreaming());
    EXPECT_EQ(dev()->attachedFileCount(), 1u);
    EXPECT_FALSE(file->m_bIsFileReady);

    arrive(100);
    c.block->mClientReady = 0;
    EXPECT_FALSE(handshake(c));
    EXPECT_EQ(c.block->rtsFramePosIn, kClientNotAttached);
    EXPECT_TRUE(dev()->mAttachPending);  // tried again at the next pass
    c.block->mClientReady = 1;
    EXPECT_TRUE(handshake(c));
    EXPECT_FALSE(dev()->mAttachPending);
    EXPECT_TRUE(log("RKDeviceFile::rtsAttach rtsFramePosIn:100"));
    EXPECT_EQ(c.block->rtsFramePosIn, inputRing()->writePosition());
    EXPECT_EQ(c.block->output.mWritePos, inputRing()->writePosition());
    EXPECT_TRUE(file->m_bIsFileReady);
}

TEST_F(ClientStreamTest, TheBufferEventFiresWhenTheTriggerSizeIsReadableAndTheTimeIsStampedOnce) {
    Client& c = newClient();
    // As the library does: attach first (an attach releases the old block
    // and the buffer-switch registration with it), then register.
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    registerBufferEvent(c);
    c.block->mClientReady = 1;
    c.block->mTriggerFrames = 256;
    c.block->mTriggerTime = 0;
    ASSERT_TRUE(handshake(c));

    arrive(255);
    EXPECT_EQ(triggerClients(), 256u);  // the smallest trigger size of the clients
    EXPECT_FALSE(bufferEventSet(c));
    EXPECT_EQ(c.block->mTriggerTime, 0u);
    arrive(1);
    triggerClients();
    EXPECT_TRUE(bufferEventSet(c));
    const uint64_t stamped = c.block->mTriggerTime;
    EXPECT_NE(stamped, 0u);

    // Every pass while the frames are there signals again; the time stays.
    KeClearEvent(c.bufferEvent);
    KeSleep(3);
    triggerClients();
    EXPECT_TRUE(bufferEventSet(c));
    EXPECT_EQ(c.block->mTriggerTime, stamped);

    // The client reads its buffer and clears the time for the next period.
    KeClearEvent(c.bufferEvent);
    c.block->rtsFramePosIn += 256;
    c.block->mTriggerTime = 0;
    triggerClients();
    EXPECT_FALSE(bufferEventSet(c));
    arrive(256);
    triggerClients();
    EXPECT_TRUE(bufferEventSet(c));
    EXPECT_GT(c.block->mTriggerTime, stamped);
}

// A stream start (here the work thread's restart) puts every client through
// the handshake again.
TEST_F(ClientStreamTest, AStreamRestartPutsTheClientThroughTheHandshakeAgain) {
    Client& c = newClient();
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    c.block->mClientReady = 1;
    arrive(10);
    ASSERT_TRUE(handshake(c));
    RKKernelDevice::onDoThreadedWork(WORK_RESTART_STREAM, kd());
    EXPECT_TRUE(log("WORK_RESTART_STREAM"));
    EXPECT_TRUE(dev()->isStreaming());
    EXPECT_FALSE(fileOf(c)->m_bIsFileReady);
    EXPECT_EQ(c.block->rtsFramePosIn, kClientNotAttached);
    EXPECT_EQ(dev()->attachedFileCount(), 1u);
    arrive(20);
    EXPECT_TRUE(handshake(c));
    EXPECT_EQ(c.block->rtsFramePosIn, inputRing()->writePosition());
}

TEST_F(ClientStreamTest, ClientsThatAreNotReadyAreNotTriggered) {
    Client& waiting = newClient();
    ASSERT_EQ(attach(waiting), STATUS_SUCCESS);
    registerBufferEvent(waiting);
    waiting.block->mTriggerFrames = 16;
    arrive(64);
    EXPECT_EQ(triggerClients(), 1024u);  // no client looked at
    EXPECT_FALSE(bufferEventSet(waiting));
}

TEST_F(ClientStreamTest, ThePositionDpcTriggersTheClientsWhileTheDeviceStreams) {
    Client& c = newClient();
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    registerBufferEvent(c);
    c.block->mClientReady = 1;
    c.block->mTriggerFrames = 32;
    ASSERT_TRUE(handshake(c));
    arrive(32);
    // The stream's requests in flight hold references too: time stands
    // still while the DPC's own reference is counted.
    plat::clockSetAutoAdvance(false);
    plat::clockSettle();
    LONG baseline = kd()->getIoCount();
    EXPECT_EQ(ioctl(c.process, c.file, RKIOCTL_QUEUE_POSITION_DPC, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(bufferEventSet(c));
    EXPECT_EQ(kd()->getIoCount(), baseline);

    // Suspended or stopped: the DPC checks nobody, and still gives its
    // reference back.
    KeClearEvent(c.bufferEvent);
    for (bool suspended : {true, false}) {
        SCOPED_TRACE(suspended ? "suspended" : "stopped");
        if (suspended) {
            dev()->StreamingSuspended = 1;
        } else {
            dev()->StreamingSuspended = 0;
            plat::clockSetAutoAdvance(true);
            {
                KeDispatchLock lock(kd(), "test");
                dev()->stopStreaming(true);
            }
            plat::clockSetAutoAdvance(false);
            plat::clockSettle();
            baseline = kd()->getIoCount();
        }
        EXPECT_EQ(ioctl(c.process, c.file, RKIOCTL_QUEUE_POSITION_DPC, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        KeFlushQueuedDpcs();
        EXPECT_FALSE(bufferEventSet(c));
        EXPECT_EQ(kd()->getIoCount(), baseline);
    }
    plat::clockSetAutoAdvance(true);
}

// A block the caller cannot hand over fails the request, maps nothing and
// leaves the file out of the stream; the stream does not start for it.
TEST_F(ClientStreamTest, ABlockThatCannotBeMappedFailsAndLeavesTheFileDetached) {
    Client& c = newClient();
    Client& other = newClient();
    RKDeviceFile* file = fileOf(c);
    std::vector<uint8_t> kernel(sizeof(RkClientSM));  // owned by no user process
    auto* tail = reinterpret_cast<uint8_t*>(c.block.get()) + sizeof(RkClientSM) / 2;  // runs past the block
    struct Case {
        const char* what;
        const void* address;
    };
    const Case cases[] = {
        {"kernel memory", kernel.data()},
        {"another process's block", other.block.get()},
        {"a range that leaves the caller's block", tail},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.what);
        EXPECT_EQ(attach(c, 1, bad.address), STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(file->mClientBuffer.mapped());
        EXPECT_EQ(dev()->attachedFileCount(), 0u);
        EXPECT_EQ(dev()->attachCount(), 0);
        EXPECT_FALSE(dev()->isStreaming());
    }
    // Sent in kernel mode from the caller's context, the request still names
    // the caller's memory: it is probed as such, and nothing it does not own
    // is written.
    for (const Case& bad : cases) {
        if (bad.address == tail) continue;  // unmapped, it would be written past the end
        SCOPED_TRACE(std::string("kernel mode, ") + bad.what);
        memset(const_cast<void*>(bad.address), 0xCD, sizeof(RkClientSM));
        EXPECT_EQ(attach(c, 1, bad.address, KernelMode), STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(file->mClientBuffer.mapped());
        EXPECT_EQ(static_cast<const RkClientSM*>(bad.address)->rtsFramePosIn, 0xCDCDCDCDu);
        EXPECT_EQ(dev()->attachedFileCount(), 0u);
        EXPECT_FALSE(dev()->isStreaming());
    }
    // The caller's own block attaches in kernel mode as in user mode.
    ASSERT_EQ(attach(c, 1, c.block.get(), KernelMode), STATUS_SUCCESS);
    EXPECT_TRUE(file->mClientBuffer.mapped());
    EXPECT_EQ(c.block->rtsFramePosIn, kClientNotAttached);
    EXPECT_TRUE(log("RKDeviceFile::attachClientBuffer - the block at"));
    // An attached file that sends a bad block loses the old one and is
    // detached, not left attached to nothing.
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    ASSERT_TRUE(file->mClientBuffer.mapped());
    EXPECT_EQ(attach(c, 1, kernel.data()), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(file->mClientBuffer.mapped());
    EXPECT_EQ(dev()->attachedFileCount(), 0u);
    EXPECT_EQ(dev()->attachCount(), 0);
}

TEST_F(ClientStreamTest, RepeatedAndStoppingRequestsKeepTheListsRight) {
    Client& c = newClient();
    RKDeviceFile* file = fileOf(c);
    // Run 0 for a file that is not attached: no block, nothing listed.
    EXPECT_EQ(attach(c, 0, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(file->mClientBuffer.mapped());
    EXPECT_EQ(dev()->attachedFileCount(), 0u);
    EXPECT_EQ(file->referenceCount(), 1);  // mAllFiles only

    // A second run request maps the block again and lists the file once.
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    c.block->mClientReady = 1;
    ASSERT_TRUE(handshake(c));
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    EXPECT_EQ(dev()->attachedFileCount(), 1u);
    EXPECT_EQ(dev()->attachCount(), 1);
    EXPECT_EQ(file->referenceCount(), 2);
    EXPECT_FALSE(file->m_bIsFileReady);  // through the handshake again
    EXPECT_EQ(c.block->rtsFramePosIn, kClientNotAttached);

    EXPECT_EQ(attach(c, 0), STATUS_SUCCESS);
    EXPECT_EQ(dev()->attachedFileCount(), 0u);
    EXPECT_EQ(dev()->attachCount(), 0);
    EXPECT_EQ(file->referenceCount(), 1);
    // The last detach leaves the stream running.
    EXPECT_TRUE(dev()->isStreaming());

    // A run without a block is listed, never becomes ready, and triggers
    // nothing.
    EXPECT_EQ(attach(c, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dev()->attachedFileCount(), 1u);
    EXPECT_FALSE(file->rtsAttach(0));
    EXPECT_FALSE(file->rtsReadOutput(nullptr, 0, 1, nullptr));
}

TEST_F(ClientStreamTest, ClosingAnAttachedFileDetachesItAndReleasesItsBlock) {
    Client& a = newClient();
    Client& b = newClient();
    ASSERT_EQ(attach(a), STATUS_SUCCESS);
    ASSERT_EQ(attach(b), STATUS_SUCCESS);
    LONG io = kd()->getIoCount();
    close(a.file);
    EXPECT_EQ(kd()->getIoCount(), io - 1);
    EXPECT_EQ(dev()->attachedFileCount(), 1u);
    EXPECT_EQ(dev()->clientFileCount(), 1u);
    EXPECT_TRUE(dev()->isStreaming());
    EXPECT_EQ(dev()->attachedFileList().get(0), fileOf(b));
}

TEST_F(ClientStreamTest, DetachOtherFilesStopsEveryAttachedFileButTheKeptOne) {
    std::vector<Client*> attached;
    for (int i = 0; i < 4; ++i) {
        attached.push_back(&newClient());
        ASSERT_EQ(attach(*attached.back()), STATUS_SUCCESS);
    }
    RKDeviceFile* kept = fileOf(*attached[2]);
    {
        KeDispatchLock lock(kd(), "test");
        dev()->detachOtherFiles(kept);
    }
    EXPECT_EQ(dev()->attachedFileCount(), 1u);
    EXPECT_EQ(dev()->attachedFileList().get(0), kept);
    EXPECT_EQ(dev()->attachCount(), 1);
    for (Client* c : attached)
        EXPECT_EQ(fileOf(*c)->mClientBuffer.mapped(), fileOf(*c) == kept);
    {
        KeDispatchLock lock(kd(), "test");
        dev()->detachOtherFiles(nullptr);
    }
    EXPECT_EQ(dev()->attachedFileCount(), 0u);
    EXPECT_EQ(dev()->attachCount(), 0);
}

TEST_F(ClientStreamTest, TheOutputIsReadByTheDriversGeometryAtTheGivenPosition) {
    Client& c = newClient();
    ASSERT_EQ(attach(c), STATUS_SUCCESS);
    RKDeviceFile* file = fileOf(c);
    const uint32_t channels = file->mOutputState.channels;
    ASSERT_GT(channels, 0u);
    for (uint32_t i = 0; i < 4 * channels; ++i) c.block->output.mSamples[i] = static_cast<int32_t>(i + 1);
    // The client scribbles over its header: the read goes by the driver's copy.
    c.block->output.mChannelsPerFrame = 0;
    c.block->output.mMaxFrames = 0xFFFFFFFF;
    std::vector<int32_t> out(2 * channels, -1);
    auto copy = [](int32_t* d, const int32_t* s, int32_t n) { memcpy(d, s, n * sizeof(int32_t)); };
    ASSERT_TRUE(file->rtsReadOutput(out.data(), 1, 2, copy));
    for (uint32_t i = 0; i < 2 * channels; ++i) EXPECT_EQ(out[i], static_cast<int32_t>(channels + i + 1)) << i;
}

}  // namespace

namespace {

TEST_F(ClientStreamTest, ASurpriseRemovalMidStreamReleasesEveryBlockAndTheFilesCloseAfterwards) {
    Client& a = newClient();
    Client& b = newClient();
    ASSERT_EQ(attach(a), STATUS_SUCCESS);
    ASSERT_EQ(attach(b), STATUS_SUCCESS);
    a.block->mClientReady = 1;
    ASSERT_TRUE(handshake(a));
    RKDeviceFile* fa = fileOf(a);
    RKDeviceFile* fb = fileOf(b);
    machine->unplug(port);
    port = nullptr;
    EXPECT_TRUE(kd()->m_bSurpriseRemovalCalled);
    EXPECT_FALSE(dev()->isStreaming());
    EXPECT_FALSE(fa->mClientBuffer.mapped());
    EXPECT_FALSE(fb->mClientBuffer.mapped());
    // The clients' requests now fail; their closes, in the fixture's
    // teardown, let the removal finish with nothing left behind.
    EXPECT_EQ(attach(a), STATUS_DELETE_PENDING);
    EXPECT_FALSE(fa->mClientBuffer.mapped());
}

}  // namespace

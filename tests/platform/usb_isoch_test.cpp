// Isochronous transfers on the simulated bus, as a function driver meets
// them: scheduled at their start frame, each packet served in its own
// (micro)frame, completed after the last one on the bus thread, refused or
// failed as the real stack does, cancelled by abort, cancel and removal.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb.h"
#include "tests/support/driver_machine.h"
#include "tests/support/usb_selection.h"

namespace {

// Drives the simulated bus with hand-built isochronous URBs and checks what comes back, on a clock
// the tests move by hand. SetUp selects a streaming configuration and keeps an isochronous pipe
// handle for each direction. build lays out a transfer for one of them, submit sends it in an IRP
// the test owns, and onComplete copies the outcome into the same Submission. Between submit and
// the checks a test calls advanceToFrame, since queued packets need bus time to be served. release
// comes last, after the completion. Eight packets, one per microframe, fill one frame.
constexpr ULONG kPackets = 8;

// One transfer with the memory it needs while in flight. The URB points into buffer and the
// completion routine gets the address of this object, so it must neither move nor be destroyed
// before the completion. build therefore hands it out in a unique_ptr.
struct Submission {
    std::vector<uint8_t> urbBytes;
    std::vector<uint8_t> buffer;
    PIRP irp = nullptr;
    volatile LONG completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    ULONG frameAtCompletion = 0;
    PURB urb() { return reinterpret_cast<PURB>(urbBytes.data()); }
    _URB_ISOCH_TRANSFER& iso() { return urb()->UrbIsochronousTransfer; }
};

// Records the result while the IRP is still intact. The count goes up last, so a reader that sees
// it also finds the status, IRQL and frame in place. The return value stops the I/O manager from
// processing the IRP further; it stays with the test until it is freed by hand.
NTSTATUS onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* s = static_cast<Submission*>(context);
    s->status = irp->IoStatus.Status;
    s->irql = KeGetCurrentIrql();
    s->frameAtCompletion = plat::usb::busCurrentFrame();
    InterlockedIncrement(&s->completions);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct UsbIsochTest : testing_support::DriverMachine {
    std::shared_ptr<sim::SimInterface> device;
    plat::usb::Port* port = nullptr;
    PURB selection = nullptr;
    std::vector<uint8_t> config;
    USBD_PIPE_HANDLE inPipe = nullptr, outPipe = nullptr;
    USHORT inMax = 0;

    void SetUp() override {
        DriverMachine::SetUp();
        // With auto-advance off, frames pass when a test advances the clock, so checks made
        // between two advances see a fixed point of the schedule.
        plat::clockSetAutoAdvance(false);
        device = sim::makeProductInterface("PROD_V24_P01", true);
        ASSERT_TRUE(device);
        port = machine->plug(device);
        selection = testing_support::streamingSelection(*device, config);
        ASSERT_TRUE(selection);
        // The stack writes the pipe handles into this URB, so the selection must have succeeded
        // before the pipes are read below.
        ASSERT_EQ(send(selection), STATUS_SUCCESS);
        testing_support::forEachSelectedInterface(selection, [this](USBD_INTERFACE_INFORMATION& info) {
            for (ULONG p = 0; p < info.NumberOfPipes; ++p) {
                USBD_PIPE_INFORMATION& pipe = info.Pipes[p];
                // Other pipe types are skipped. If a direction has several isochronous pipes, the
                // last one found is kept.
                if (pipe.PipeType != UsbdPipeTypeIsochronous) continue;
                if (pipe.EndpointAddress & USB_DIR_IN) {
                    inPipe = pipe.PipeHandle;
                    inMax = pipe.MaximumPacketSize;
                } else {
                    outPipe = pipe.PipeHandle;
                }
            }
        });
        ASSERT_TRUE(inPipe && outPipe);
    }
    // Gives back the selection URB and turns auto-advance on again before the base class takes the
    // machine down.
    void TearDown() override {
        ExFreePool(selection);
        plat::clockSetAutoAdvance(true);
        DriverMachine::TearDown();
    }
    PDEVICE_OBJECT pdo() { return plat::usb::busPdo(port); }

    // Sends a URB and waits for its end. The I/O manager owns an IRP built this way and frees it
    // on completion, so nothing is freed here. Auto-advance is on just for the call and the wait,
    // because a request that needs bus time would otherwise wait on a clock that stands still.
    NTSTATUS send(PURB urb) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo(), nullptr, 0, nullptr, 0, TRUE,
                                                 &done, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        plat::clockSetAutoAdvance(true);
        NTSTATUS s = IoCallDriver(pdo(), irp);
        // The event and the status block live on this stack frame, so a pending request has to
        // finish before the function returns.
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        plat::clockSetAutoAdvance(false);
        return s;
    }

    // An isochronous transfer of `packets` packets of `length` bytes each.
    std::unique_ptr<Submission> build(bool in, ULONG startFrame, ULONG packets = kPackets, ULONG length = 0) {
        auto s = std::make_unique<Submission>();
        // A length of 0 picks a default: the endpoint's maximum for input, or 36 bytes for output,
        // which is 6 frames of 6 bytes. Eight such output packets need 288 bytes and lie at
        // offsets 0, 36 and so on up to 252.
        if (!length) length = in ? inMax : 36;
        // The size covers the header and the packet array behind it. The zero fill matters too: a
        // packet status other than zero found later was written by the stack.
        s->urbBytes.assign(GET_ISO_URB_SIZE(packets), 0);
        s->buffer.assign(packets * length, 0);
        auto& t = s->iso();
        t.Hdr.Length = GET_ISO_URB_SIZE(packets);
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = in ? inPipe : outPipe;
        t.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
        t.TransferBuffer = s->buffer.data();
        t.TransferBufferLength = packets * length;
        t.StartFrame = startFrame;
        t.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) {
            t.IsoPacket[i].Offset = i * length;
            // An input length starts at 0 and is filled in when the packet arrives, which lets a
            // test tell a served packet from a waiting one.
            t.IsoPacket[i].Length = in ? 0 : length;
        }
        return s;
    }
    // Returns without waiting. A refused transfer has already run onComplete by then, while a
    // pending one runs it when the clock reaches its end. The IRP pointer is overwritten here, so
    // the one from an earlier round must be freed first.
    NTSTATUS submit(Submission& s) {
        s.irp = IoAllocateIrp(pdo()->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = s.urb();
        // The three TRUE flags ask for the routine on success, error and cancel alike, so the
        // completion count covers each outcome.
        IoSetCompletionRoutine(s.irp, onComplete, &s, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo(), s.irp);
    }
    // Call it after the completion, since the bus still uses the IRP of a queued transfer.
    // Clearing the pointer makes a second call do nothing.
    void release(Submission& s) {
        if (s.irp) IoFreeIrp(s.irp);
        s.irp = nullptr;
    }
    ULONG frame() { return plat::usb::busCurrentFrame(); }
    // Moves the clock to `ticks` past the start of the frame.
    void advanceToFrame(ULONG target, int64_t ticks = 0) {
        int64_t now = plat::clockNow();
        // Frames begin at whole milliseconds of the clock, so rounding down gives the start of the
        // current one.
        int64_t frameStart = now - now % plat::kTicksPerMs;
        // The signed difference keeps the distance right across the counter's wrap: from frame
        // 0xFFFFFFFE to target 2 it is 4, not a huge negative number.
        int64_t goal = frameStart + static_cast<LONG>(target - frame()) * plat::kTicksPerMs + ticks;
        // A goal that is already reached leaves the clock alone; it is not moved back.
        if (goal > now) plat::clockAdvance(goal - now);
    }
};

TEST_F(UsbIsochTest, InputPacketsAreWrittenIntoTheUrbAtTheirMicroframesAndCompleteAfterTheLast) {
    const ULONG start = frame() + 3;
    auto s = build(true, start);
    ASSERT_EQ(submit(*s), STATUS_PENDING);
    EXPECT_EQ(s->iso().Hdr.Status, USBD_STATUS_PENDING);
    // Halfway through the frame: microframes 0 to 3 have passed, 4 to 7 not.
    advanceToFrame(start, plat::kTicksPerMs / 2 + 1);
    for (ULONG i = 0; i < kPackets; ++i) {
        if (i < 4) {
            EXPECT_EQ(s->iso().IsoPacket[i].Length, 36u) << i;  // 6 frames of 48 kHz stereo 24-bit
            EXPECT_EQ(s->iso().IsoPacket[i].Status, USBD_STATUS_SUCCESS) << i;
        } else {
            EXPECT_EQ(s->iso().IsoPacket[i].Length, 0u) << i;
        }
    }
    EXPECT_EQ(s->completions, 0);
    // The last microframe ends exactly where the next frame starts; the extra tick puts the clock
    // just past that boundary.
    advanceToFrame(start + 1, 1);
    ASSERT_EQ(s->completions, 1);
    EXPECT_EQ(s->status, STATUS_SUCCESS);
    EXPECT_EQ(s->irql, DISPATCH_LEVEL);
    EXPECT_EQ(s->frameAtCompletion, start + 1);
    // For input the stack replaces the room offered with the bytes received, here 8 packets of 36,
    // or 288.
    EXPECT_EQ(s->iso().TransferBufferLength, 8u * 36);
    EXPECT_EQ(s->iso().ErrorCount, 0u);
    // The counting pattern: frame index in the low bytes of each sample.
    EXPECT_EQ(s->buffer[0], 0);
    // A frame takes 6 bytes, two channels of 3, so byte 6 opens the second frame and holds its
    // index, 1.
    EXPECT_EQ(s->buffer[6], 1);
    release(*s);
}

TEST_F(UsbIsochTest, OutputBytesAreReadAtTheirFrameNotAtSubmission) {
    device->iso().captureOutput(8 * 36);
    const ULONG start = frame() + 3;
    auto s = build(false, start);
    ASSERT_EQ(submit(*s), STATUS_PENDING);
    // Filled late but before the bus reaches the frame: the device sees it.
    advanceToFrame(start - 1);
    memset(s->buffer.data(), 0x5A, 4 * 36);
    advanceToFrame(start, plat::kTicksPerMs / 2 + 1);
    // Filled after the bus read microframes 0 to 4: those went out empty.
    memset(s->buffer.data() + 4 * 36, 0x33, 4 * 36);
    advanceToFrame(start + 1, 1);
    ASSERT_EQ(s->completions, 1);
    EXPECT_EQ(s->status, STATUS_SUCCESS);
    std::vector<uint8_t> sent = device->iso().capturedOutput();
    ASSERT_EQ(sent.size(), 8u * 36);
    EXPECT_EQ(sent[0], 0x5A);
    EXPECT_EQ(sent[3 * 36], 0x5A);
    EXPECT_EQ(sent[4 * 36], 0x00);  // read as microframe 4 began, before the fill
    EXPECT_EQ(sent[7 * 36], 0x33);
    // The packet that went out as zeros counts as well: 8 packets of 6 frames make 48.
    EXPECT_EQ(device->iso().stats(sim::IsoRole::AudioOut).frames, 8u * 6);
    release(*s);
}

TEST_F(UsbIsochTest, ALateBusServesItsBacklogFrameByFrameAcrossPipes) {
    // Looped back one microframe later: each input microframe carries the
    // output of the one before, if the bus ran the output's first.
    constexpr ULONG kFrameBytes = 6;
    // The delay of 6 frames is exactly one microframe of audio at 48 kHz.
    device->iso().setLoopback(true, 6);
    const ULONG start = frame() + 3;
    // The input is queued first, so that a bus serving transfer by
    // transfer would run all of it before any output.
    auto in = build(true, start, 2 * kPackets);
    auto out = build(false, start, 2 * kPackets);
    // Each of the 96 frames is filled with its index plus one, so the values run from 1 to 96 and
    // real output cannot be mistaken for silence.
    for (size_t i = 0; i < out->buffer.size(); ++i) out->buffer[i] = static_cast<uint8_t>(i / kFrameBytes + 1);
    ASSERT_EQ(submit(*in), STATUS_PENDING);
    ASSERT_EQ(submit(*out), STATUS_PENDING);
    // Both frames' microframes pass before the bus gets to run.
    plat::usb::busHoldIsochSchedule(true);
    advanceToFrame(start + 2, 1);
    // The time has passed but the packet is untouched. build left its status at zero, so this
    // value shows that the stack marked it when the transfer was queued.
    EXPECT_EQ(in->iso().IsoPacket[0].Status, USBD_STATUS_NOT_ACCESSED);
    plat::usb::busHoldIsochSchedule(false);
    plat::clockAdvance(1);
    ASSERT_EQ(in->completions, 1);
    ASSERT_EQ(out->completions, 1);
    const auto& t = in->iso();
    for (ULONG k = 0; k < 2 * kPackets; ++k) {
        ASSERT_EQ(t.IsoPacket[k].Length, 36u) << k;
        // Microframe 0 precedes the looped output and is silent. Microframe 1 carries output frame
        // 0, value 1; microframe 2 carries frame 6, value 7; microframe 15 carries frame 84, value
        // 85.
        const uint8_t expected = k == 0 ? 0 : static_cast<uint8_t>((k - 1) * 6 + 1);
        EXPECT_EQ(in->buffer[t.IsoPacket[k].Offset], expected) << "microframe " << k;
    }
    release(*in);
    release(*out);
}

TEST_F(UsbIsochTest, StartFramesThePastAndTheFarFutureFailAsTheRealStackFailsThem) {
    // The offset counts from the current frame. Sixteen packets span two frames, so at -5 they are
    // all late and the transfer fails, while at 0 one microframe has begun, 15 can still run and
    // the transfer succeeds.
    struct Case {
        LONG offset;
        NTSTATUS submitted;
        USBD_STATUS urb;
        NTSTATUS completed;
        ULONG lateExpected;
    } cases[] = {
        {2000, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL, 0},
        {-2000, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL, 0},
        {-5, STATUS_PENDING, USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL, 16},
        {0, STATUS_PENDING, USBD_STATUS_SUCCESS, STATUS_SUCCESS, 1},  // microframe 0 of the current frame
    };
    for (const Case& c : cases) {
        auto s = build(true, frame() + c.offset, 16);
        NTSTATUS submitted = submit(*s);
        EXPECT_EQ(submitted, c.submitted) << c.offset;
        // Two frames of packets starting in the current frame end within this advance, and the
        // refused cases have completed before it.
        advanceToFrame(frame() + 3, 1);
        EXPECT_EQ(s->completions, 1) << c.offset;
        EXPECT_EQ(s->iso().Hdr.Status, c.urb) << c.offset;
        EXPECT_EQ(s->status, c.completed) << c.offset;
        if (c.submitted == STATUS_PENDING) {
            EXPECT_EQ(s->iso().ErrorCount, c.lateExpected) << c.offset;
            EXPECT_EQ(s->iso().IsoPacket[0].Status, USBD_STATUS_ISO_NA_LATE_USBPORT) << c.offset;
        }
        release(*s);
    }
}

TEST_F(UsbIsochTest, MalformedTransfersAreRefusedBeforeAnythingRuns) {
    // Each case damages one thing in an otherwise valid input transfer, so the status names the
    // reason for the refusal.
    struct Case {
        const char* what;
        std::function<void(Submission&)> spoil;
        USBD_STATUS urb;
    } cases[] = {
        {"no packets", [](Submission& s) { s.iso().NumberOfPackets = 0; }, USBD_STATUS_INVALID_PARAMETER},
        {"packets not a whole frame", [](Submission& s) { s.iso().NumberOfPackets = 5; }, USBD_STATUS_INVALID_PARAMETER},
        {"offset past the buffer", [](Submission& s) { s.iso().IsoPacket[3].Offset = 100000; },
         USBD_STATUS_INVALID_PARAMETER},
        {"foreign pipe", [](Submission& s) { s.iso().PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"direction against the endpoint", [](Submission& s) { s.iso().TransferFlags = 0; },
         USBD_STATUS_INVALID_PARAMETER},
        {"as soon as possible", [](Submission& s) { s.iso().TransferFlags |= USBD_START_ISO_TRANSFER_ASAP; },
         USBD_STATUS_NOT_SUPPORTED},
        {"no buffer", [](Submission& s) { s.iso().TransferBuffer = nullptr; }, USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        auto s = build(true, frame() + 3);
        c.spoil(*s);
        EXPECT_NE(submit(*s), STATUS_PENDING) << c.what;
        EXPECT_EQ(s->iso().Hdr.Status, c.urb) << c.what;
        // A refusal still completes the IRP, once; a driver must expect its completion routine to
        // run even when the call returns an error.
        EXPECT_EQ(s->completions, 1) << c.what;
        release(*s);
    }
    // An output packet longer than the endpoint carries.
    auto s = build(false, frame() + 3, 8, 2000);
    // The buffer was sized for 2000 bytes a packet, so the offsets fit and the packet length alone
    // is at fault.
    EXPECT_NE(submit(*s), STATUS_PENDING);
    EXPECT_EQ(s->iso().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
    release(*s);
}

TEST_F(UsbIsochTest, AbortCancelAndRemovalCompleteQueuedTransfers) {
    // The start frames lie far enough ahead that none of the three has begun when the cancel
    // comes.
    auto a = build(true, frame() + 5);
    auto b = build(true, frame() + 6);
    auto c = build(false, frame() + 5);
    ASSERT_EQ(submit(*a), STATUS_PENDING);
    ASSERT_EQ(submit(*b), STATUS_PENDING);
    ASSERT_EQ(submit(*c), STATUS_PENDING);
    EXPECT_EQ(plat::usb::busPendingTransfers(port), 3);
    // Cancel one.
    IoCancelIrp(a->irp);
    // The cancel completes the transfer inside the call, with no move of the clock.
    EXPECT_EQ(a->completions, 1);
    EXPECT_EQ(a->status, STATUS_CANCELLED);
    // Abort the input pipe: the other input transfer goes, the output stays.
    _URB_PIPE_REQUEST abort{};
    abort.Hdr.Length = sizeof abort;
    abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort.PipeHandle = inPipe;
    EXPECT_EQ(send(reinterpret_cast<PURB>(&abort)), STATUS_SUCCESS);
    EXPECT_EQ(b->completions, 1);
    EXPECT_EQ(b->status, STATUS_CANCELLED);
    EXPECT_EQ(b->iso().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(c->completions, 0);
    // Pulling the device fails what is left as not connected.
    machine->unplug(port);
    EXPECT_EQ(c->completions, 1);
    EXPECT_EQ(c->status, STATUS_DEVICE_NOT_CONNECTED);
    // Each transfer has completed by now, one by each route, so the three IRPs can be freed.
    for (auto* s : {a.get(), b.get(), c.get()}) release(*s);
}

TEST_F(UsbIsochTest, CompletionDelaysFromTheBusAndFromTheDevice) {
    plat::usb::busSetIsochCompletionDelay(2 * plat::kTicksPerMs);
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::LateCompletion, 1, 1, 3000});
    const ULONG start = frame() + 3;
    auto late = build(true, start);
    auto later = build(true, start + 1);
    ASSERT_EQ(submit(*late), STATUS_PENDING);
    ASSERT_EQ(submit(*later), STATUS_PENDING);
    // The first transfer ends its packets at start + 1 and is due at start + 3. The second ends at
    // start + 2, which gives start + 4 with the bus delay and start + 7 with the device's 3000
    // microseconds on top.
    advanceToFrame(start + 3, 1);
    EXPECT_EQ(late->completions, 1);  // last frame + 2 ms
    EXPECT_EQ(later->completions, 0);
    advanceToFrame(start + 7, 1);
    EXPECT_EQ(later->completions, 1);  // + 2 ms + 3 ms
    EXPECT_EQ(later->frameAtCompletion, start + 7);
    for (auto* s : {late.get(), later.get()}) release(*s);
}

TEST_F(UsbIsochTest, DeviceFaultsShowInThePacketsAndTheTransfer) {
    // The results below place this fault at packet 2 and the long packet at packet 4. That fits
    // the fourth value being the number passed over: 0 and 1 for the first fault, then 0, 1 and 3
    // for the second, packet 2 being taken.
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::PacketError, 1, 2, 0, USBD_STATUS_CRC});
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::LongPacket, 1, 3, 200});
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::TransferError, 1, 1, 0,
                            USBD_STATUS_DEV_NOT_RESPONDING});
    const ULONG start = frame() + 3;
    auto first = build(true, start);
    auto second = build(true, start + 1);
    ASSERT_EQ(submit(*first), STATUS_PENDING);
    ASSERT_EQ(submit(*second), STATUS_PENDING);
    advanceToFrame(start + 2, 1);
    ASSERT_EQ(first->completions, 1);
    // Bad packets do not fail the transfer. They show in their own status and in ErrorCount, so a
    // driver has to look at both.
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(first->iso().IsoPacket[2].Status, USBD_STATUS_CRC);
    EXPECT_EQ(first->iso().IsoPacket[2].Length, 0u);
    // 200 frames more than the packet's room: babble, cut to the room.
    EXPECT_EQ(first->iso().IsoPacket[4].Status, USBD_STATUS_DATA_OVERRUN);
    EXPECT_EQ(first->iso().IsoPacket[4].Length, static_cast<ULONG>(inMax));
    EXPECT_EQ(first->iso().ErrorCount, 2u);
    // The second transfer fails whole, as a device that does not answer.
    ASSERT_EQ(second->completions, 1);
    EXPECT_EQ(second->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second->iso().IsoPacket[0].Status, USBD_STATUS_DEV_NOT_RESPONDING);
    for (auto* s : {first.get(), second.get()}) release(*s);
}

TEST_F(UsbIsochTest, StreamsAcrossTheFrameCounterWrap) {
    // The first start frame is 0xFFFFFFFA, so six transfers begin before the wrap and six after
    // it, at frames 0 to 5.
    plat::usb::busSetFrameNumber(0xFFFFFFF8u);
    ULONG next = frame() + 2;
    // The vector may move its pointers as it grows, but the Submissions stay where they are, as
    // the queued IRPs need.
    std::vector<std::unique_ptr<Submission>> done;
    for (int i = 0; i < 12; ++i) {
        auto s = build(true, next);
        ASSERT_EQ(submit(*s), STATUS_PENDING) << i;
        next += 1;
        done.push_back(std::move(s));
    }
    advanceToFrame(next + 1, 1);
    for (auto& s : done) {
        EXPECT_EQ(s->completions, 1);
        EXPECT_EQ(s->status, STATUS_SUCCESS);
        EXPECT_EQ(s->iso().ErrorCount, 0u);
        release(*s);
    }
    // A small frame number shows that the counter really wrapped during the test.
    EXPECT_LT(frame(), 0x100u);
}

TEST_F(UsbIsochTest, TheHotPathTakesNoPool) {
    const size_t before = plat::poolTotalAllocations();
    ULONG next = frame() + 2;
    auto s = build(true, next);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(submit(*s), STATUS_PENDING);
        advanceToFrame(next + 1, 1);
        // The same Submission is used in each round, so its count adds up instead of starting
        // again at 1.
        ASSERT_EQ(s->completions, i + 1);
        IoFreeIrp(s->irp);
        s->irp = nullptr;
        next += 1;
        // The stack wrote the received total; the URB is built anew.
        s->iso().StartFrame = next;
        // The full room has to be restored, because the packet offsets are spaced for it and could
        // lie past a length cut down to the received total.
        s->iso().TransferBufferLength = static_cast<ULONG>(s->buffer.size());
    }
    // One IRP per round is the test's own; the bus added nothing.
    EXPECT_EQ(plat::poolTotalAllocations() - before, 50u);
}

}  // namespace

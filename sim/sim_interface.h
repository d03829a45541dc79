// A simulated USB interface: answers the standard requests from its
// descriptor set, passes class and vendor requests to a handler, keeps a log
// of every request, and injects faults on request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usb_function.h"
#include "sim/audio_class.h"
#include "sim/descriptor_set.h"
#include "sim/mixer_units.h"
#include "sim/iso_stream.h"

namespace sim {

struct RequestRecord {
    USB_SETUP_PACKET setup;
    std::vector<uint8_t> data;  // host-to-device data, or what the device answered
    USBD_STATUS status;
};

// A fault for the next requests that match.
struct ControlFault {
    std::function<bool(const USB_SETUP_PACKET&)> matches;  // null matches every request
    int times = 1;                                          // how many matching requests fail; -1: all
    USBD_STATUS status = USBD_STATUS_HALTED;                // what they fail with
    bool neverComplete = false;                             // they stay pending until cancelled
    // The transfer reports this many bytes moved whatever the buffer held: a
    // stack that miscounts. 0: the fault's status decides.
    ULONG reportedLength = 0;
};

struct SimIdentity {
    std::string name;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;
    bool highSpeed = false;
};

class SimInterface : public plat::usb::UsbFunction {
public:
    SimInterface(SimIdentity identity, DescriptorSet descriptors);

    uint16_t vendorId() const override { return mId.vendorId; }
    uint16_t productId() const override { return mId.productId; }
    uint16_t release() const override { return mId.release; }
    bool highSpeed() const override { return mId.highSpeed; }
    const char* name() const override { return mId.name.c_str(); }
    plat::usb::ControlResult control(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length) override;
    void portReset() override;
    plat::usb::IsoTransferPlan isoTransferStarts(uint8_t endpoint, ULONG startFrame, ULONG packets) override {
        return mIso.transferStarts(endpoint, startFrame, packets);
    }
    USBD_STATUS isoOut(uint8_t endpoint, ULONG frame, unsigned microframe, const uint8_t* data,
                       ULONG length) override {
        return mIso.out(endpoint, frame, microframe, data, length);
    }
    plat::usb::IsoPacketResult isoIn(uint8_t endpoint, ULONG frame, unsigned microframe, uint8_t* data,
                                     ULONG room) override {
        return mIso.in(endpoint, frame, microframe, data, room);
    }

    // Interrupt IN: the reports queued for the endpoint, one a poll, in order;
    // NAKs while none is queued.
    plat::usb::InterruptInResult interruptIn(uint8_t endpoint, uint8_t* data, ULONG room) override;
    void queueInterruptReport(uint8_t endpoint, std::vector<uint8_t> report);
    size_t queuedInterruptReports() const;

    // Class and vendor requests go here; without a handler they stall.
    using RequestHandler = std::function<plat::usb::ControlResult(const USB_SETUP_PACKET&, uint8_t*, ULONG)>;
    void setClassVendorHandler(RequestHandler handler);

    void addFault(ControlFault fault);
    void clearFaults();
    std::vector<RequestRecord> requestLog() const;
    void clearRequestLog();
    // Requests in the log that match.
    size_t countRequests(const std::function<bool(const USB_SETUP_PACKET&)>& matches) const;

    // The audio-class state that answers sampling-frequency requests before
    // the class/vendor handler sees them.
    AudioClassState& audioClass() { return mAudio; }
    // The isochronous endpoints of the selected alternates: clock, drift,
    // loopback, faults and what they carried.
    IsoStream& iso() { return mIso; }
    // The feature and selector units of the audio-control interface, after
    // the sampling-frequency requests and before the class/vendor handler.
    MixerUnits& mixer() { return mMixer; }

    const DescriptorSet& descriptors() const { return mDescriptors; }
    void setDescriptors(DescriptorSet d);
    uint8_t currentConfiguration() const;
    uint8_t alternateSetting(uint8_t interfaceNumber) const;
    int resets() const;

private:
    plat::usb::ControlResult standard(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length);
    plat::usb::ControlResult getDescriptor(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length);
    // Under mLock: tells the isochronous side what is selected now.
    void selectionChangedLocked();

    SimIdentity mId;
    DescriptorSet mDescriptors;
    RequestHandler mHandler;
    AudioClassState mAudio{48000};
    IsoStream mIso{mAudio, mId.highSpeed};
    MixerUnits mMixer;
    mutable std::mutex mLock;
    std::vector<ControlFault> mFaults;
    std::vector<RequestRecord> mLog;
    uint8_t mConfiguration = 0;
    uint8_t mAlternates[32] = {};
    int mResets = 0;
    struct InterruptReport {
        uint8_t endpoint;
        std::vector<uint8_t> bytes;
    };
    std::vector<InterruptReport> mInterruptReports;
};

}  // namespace sim

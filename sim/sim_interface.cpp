/*
 * Plays the device end of a USB bus for tests. A control request meets the injected faults first;
 * if none applies, a standard request is answered from the descriptors and the selection state,
 * and another type is offered to the audio state, the mixer units and the installed handler in
 * turn, with a stall as the last resort. Both outcomes end in the request log. One mutex guards
 * the configuration, alternates, faults, log and interrupt queue, and is released only while the
 * handler runs. Whatever changes the configuration or an alternate must then tell the isochronous
 * side, which picks its endpoints from that selection.
 */
#include "sim/sim_interface.h"

#include <algorithm>
#include <cstring>

namespace sim {

using plat::usb::ControlResult;

// mIso is initialised in the header from mAudio and mId.highSpeed, so both must stay declared
// before it.
SimInterface::SimInterface(SimIdentity identity, DescriptorSet descriptors)
    : mId(std::move(identity)), mDescriptors(std::move(descriptors)) {}

// A request already inside the old handler finishes with its own copy; the new one serves later
// requests.
void SimInterface::setClassVendorHandler(RequestHandler handler) {
    std::lock_guard<std::mutex> g(mLock);
    mHandler = std::move(handler);
}

// Faults are tried in the order added, so an earlier match hides later ones until it is used up.
void SimInterface::addFault(ControlFault fault) {
    std::lock_guard<std::mutex> g(mLock);
    mFaults.push_back(std::move(fault));
}

void SimInterface::clearFaults() {
    std::lock_guard<std::mutex> g(mLock);
    mFaults.clear();
}

// Returns a copy, so the caller can walk it while further requests are being logged.
std::vector<RequestRecord> SimInterface::requestLog() const {
    std::lock_guard<std::mutex> g(mLock);
    return mLog;
}

void SimInterface::clearRequestLog() {
    std::lock_guard<std::mutex> g(mLock);
    mLog.clear();
}

// The predicate runs with mLock held, and the mutex is not recursive: it must not call back into a
// method here that locks.
size_t SimInterface::countRequests(const std::function<bool(const USB_SETUP_PACKET&)>& matches) const {
    std::lock_guard<std::mutex> g(mLock);
    return static_cast<size_t>(
        std::count_if(mLog.begin(), mLog.end(), [&](const RequestRecord& r) { return matches(r.setup); }));
}

void SimInterface::setDescriptors(DescriptorSet d) {
    std::lock_guard<std::mutex> g(mLock);
    mDescriptors = std::move(d);
}

uint8_t SimInterface::currentConfiguration() const {
    std::lock_guard<std::mutex> g(mLock);
    return mConfiguration;
}

uint8_t SimInterface::alternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> g(mLock);
    return interfaceNumber < 32 ? mAlternates[interfaceNumber] : 0;
}

// Takes the oldest report for this endpoint and leaves those of other endpoints in place. The
// length returned is the report's own, while the copy stops at room: an 8-byte report with room
// for 4 copies 4 bytes and returns 8. An empty report is a zero-length answer, not a NAK.
plat::usb::InterruptInResult SimInterface::interruptIn(uint8_t endpoint, uint8_t* data, ULONG room) {
    std::lock_guard<std::mutex> g(mLock);
    for (auto it = mInterruptReports.begin(); it != mInterruptReports.end(); ++it) {
        if (it->endpoint != endpoint) continue;
        plat::usb::InterruptInResult r;
        r.nak = false;
        r.length = static_cast<ULONG>(it->bytes.size());
        if (r.length && data) memcpy(data, it->bytes.data(), r.length < room ? r.length : room);
        mInterruptReports.erase(it);
        return r;
    }
    return {};
}

void SimInterface::queueInterruptReport(uint8_t endpoint, std::vector<uint8_t> report) {
    std::lock_guard<std::mutex> g(mLock);
    mInterruptReports.push_back({endpoint, std::move(report)});
}

size_t SimInterface::queuedInterruptReports() const {
    std::lock_guard<std::mutex> g(mLock);
    return mInterruptReports.size();
}

int SimInterface::resets() const {
    std::lock_guard<std::mutex> g(mLock);
    return mResets;
}

// Puts the device back in the unconfigured state, value 0. Faults, the log and queued interrupt
// reports survive a reset.
void SimInterface::portReset() {
    std::lock_guard<std::mutex> g(mLock);
    mConfiguration = 0;
    std::fill(std::begin(mAlternates), std::end(mAlternates), 0);
    mResets++;
    selectionChangedLocked();
}

// Finds the configuration by its value, byte 5 of the descriptor, which need not equal its
// position in the list. Value 0, or one that no descriptor carries, selects the empty kNone. The
// size test comes first so that c[5] is not read from a truncated descriptor.
void SimInterface::selectionChangedLocked() {
    static const std::vector<uint8_t> kNone;
    const std::vector<uint8_t>* config = &kNone;
    for (const auto& c : mDescriptors.configurations)
        if (mConfiguration && c.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && c[5] == mConfiguration) config = &c;
    mIso.select(*config, mAlternates, std::size(mAlternates));
}

ControlResult SimInterface::getDescriptor(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length) {
    // The high byte of wValue is the type and the low byte the index: 0x0302 asks for string 2.
    uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
    std::vector<uint8_t> bytes;
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        bytes = mDescriptors.device;
        break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (index >= mDescriptors.configurations.size()) return {USBD_STATUS_HALTED, 0, false};
        bytes = mDescriptors.configurations[index];
        break;
    case USB_STRING_DESCRIPTOR_TYPE:
        if (index == 0) {
            bytes = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};  // English (United States)
        } else {
            auto it = mDescriptors.strings.find(index);
            if (it == mDescriptors.strings.end()) return {USBD_STATUS_HALTED, 0, false};
            // The length field is a single byte. With 126 units it is 2 + 252 = 254; 127 units
            // would make 256, which wraps to 0.
            size_t units = std::min<size_t>(it->second.size(), 126);
            bytes.push_back(static_cast<uint8_t>(2 + units * 2));
            bytes.push_back(USB_STRING_DESCRIPTOR_TYPE);
            for (size_t i = 0; i < units; ++i) {
                bytes.push_back(static_cast<uint8_t>(it->second[i] & 0xFF));
                bytes.push_back(static_cast<uint8_t>(it->second[i] >> 8));
            }
        }
        break;
    default:
        return {USBD_STATUS_HALTED, 0, false};
    }
    // A shorter request is a success with the first bytes only, as hosts read a configuration's
    // 9-byte header to learn its total length.
    ULONG n = std::min<ULONG>(length, static_cast<ULONG>(bytes.size()));
    if (n && data) std::memcpy(data, bytes.data(), n);
    return {USBD_STATUS_SUCCESS, n, false};
}

ControlResult SimInterface::standard(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length) {
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
        return getDescriptor(setup, data, length);
    case USB_REQUEST_SET_CONFIGURATION:
        mConfiguration = static_cast<uint8_t>(setup.wValue);
        // Selecting a configuration, even the current one again, returns its interfaces to
        // alternate 0.
        std::fill(std::begin(mAlternates), std::end(mAlternates), 0);
        selectionChangedLocked();
        return {USBD_STATUS_SUCCESS, 0, false};
    case USB_REQUEST_GET_CONFIGURATION:
        if (length < 1 || !data) return {USBD_STATUS_HALTED, 0, false};
        data[0] = mConfiguration;
        return {USBD_STATUS_SUCCESS, 1, false};
    case USB_REQUEST_SET_INTERFACE:
        // The array has 32 slots; the guard keeps a larger wIndex from writing past it.
        if (setup.wIndex < 32) mAlternates[setup.wIndex] = static_cast<uint8_t>(setup.wValue);
        selectionChangedLocked();
        return {USBD_STATUS_SUCCESS, 0, false};
    case USB_REQUEST_GET_INTERFACE:
        if (length < 1 || !data || setup.wIndex >= 32) return {USBD_STATUS_HALTED, 0, false};
        data[0] = mAlternates[setup.wIndex];
        return {USBD_STATUS_SUCCESS, 1, false};
    case USB_REQUEST_GET_STATUS:
        if (length < 2 || !data) return {USBD_STATUS_HALTED, 0, false};
        data[0] = data[1] = 0;
        return {USBD_STATUS_SUCCESS, 2, false};
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        return {USBD_STATUS_SUCCESS, 0, false};
    default:
        return {USBD_STATUS_HALTED, 0, false};
    }
}

ControlResult SimInterface::control(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length) {
    std::unique_lock<std::mutex> g(mLock);
    RequestRecord rec{setup, {}, USBD_STATUS_SUCCESS};
    bool in = (setup.bmRequestType & USB_DIR_IN) != 0;
    // Outgoing data is copied before dispatch, so the log shows what the host sent even if a
    // handler writes to the buffer.
    if (!in && data && length) rec.data.assign(data, data + length);
    for (auto it = mFaults.begin(); it != mFaults.end(); ++it) {
        if (it->matches && !it->matches(setup)) continue;
        ControlResult r{it->status, it->reportedLength, it->neverComplete};
        // The result was built above because erase invalidates the iterator. With times at 2, the
        // first match leaves 1 and the second removes the fault; -1 is not counted down and stays.
        if (it->times > 0 && --it->times == 0) mFaults.erase(it);
        rec.status = r.neverCompletes ? USBD_STATUS_PENDING : r.status;
        mLog.push_back(rec);
        return r;
    }
    ControlResult r;
    // Bits 5 and 6 hold the request type: 0x80 gives 0, standard, while 0xA1 gives 0x20, class,
    // and goes on to the audio state.
    if ((setup.bmRequestType & 0x60) == USB_TYPE_STANDARD) {
        r = standard(setup, data, length);
    } else if (auto audio = mAudio.handle(setup, data, length)) {
        r = *audio;
    } else if (auto mixer = mMixer.handle(setup, data, length)) {
        r = *mixer;
    } else if (mHandler) {
        // The handler runs unlocked so that it can call methods here that lock, such as
        // queueInterruptReport. The copy keeps it alive if another thread replaces mHandler
        // meanwhile.
        RequestHandler handler = mHandler;
        g.unlock();
        r = handler(setup, data, length);
        g.lock();
    } else {
        r = {USBD_STATUS_HALTED, 0, false};
    }
    // A handler cannot move more than the data stage holds.
    if (r.length > length) r.length = length;
    rec.status = r.status;
    // Reads back only what the clamped length covers, so the copy stays inside the caller's
    // buffer.
    if (in && data && USBD_SUCCESS(r.status)) rec.data.assign(data, data + r.length);
    mLog.push_back(rec);
    return r;
}

}  // namespace sim

/*
 * Runs one audio device through two driver files, a control file for settings and notifications
 * and a streaming file for the audio. open maps the driver's memory block, and setStreaming hands
 * the driver the address of this object's own block, so samples move through two shared rings
 * without a request per buffer. A buffer thread wakes on the driver's event and lets the attached
 * driver object process what has arrived; a notify thread turns driver notifications into window
 * messages. The device mutex orders opening, starting and stopping, while the buffer thread itself
 * works without it. Stopping goes in reverse: buffer thread, streaming file, notify thread,
 * control file.
 */
#include "asio/rk_win_device.h"

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "asio/asio_log.h"
#include "asio/asio_registry.h"
#include "asio/format_text.h"
#include "asio/rk_asio_driver.h"
#include "asio/rk_hub_probe.h"
#include "common/product_traits.h"
#include "common/shared_word.h"
#include "common/rk_device_id.h"
#include "platform/win32/text.h"

namespace {

constexpr NTSTATUS kStatusCancelled = static_cast<NTSTATUS>(0xC0000120);
constexpr DWORD kStartWaitBufferMs = 1000;
constexpr DWORD kStartWaitNotifyMs = 10000;
constexpr DWORD kNotifyEndWaitMs = 1000;

// The copy routine that readInput passes to the ring. A negative count would become a huge size_t,
// so it copies nothing.
void copyRingSamples(int32_t* destination, const int32_t* source, int32_t samples) {
    if (samples > 0) memcpy(destination, source, static_cast<size_t>(samples) * sizeof(int32_t));
}

// The acquire load here and the release store in storeWord are meant for words that the driver or
// another thread also touches: what was written before a store is visible to whoever loads the
// stored value.
template <class T>
T loadWord(const T& word) {
    return sharedLoad(word, std::memory_order_acquire);
}
// type_identity_t takes the second argument out of the deduction, so T comes from the word alone
// and literals such as 0 and 1 convert to it.
template <class T>
void storeWord(T& word, std::type_identity_t<T> value) {
    sharedStore(word, value, std::memory_order_release);
}

// The cleared handle makes a second call harmless, which the thread start and join paths rely on
// when an event has been closed earlier.
void closeAndClear(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

}  // namespace

// Fields that are not set here, mResult among them, start at 0.
void initLuIOCTL(LuIOCTL* record, uint32_t command, uint32_t parameter1, uint32_t parameter2) {
    memset(record, 0, sizeof *record);
    record->mSize = sizeof(LuIOCTL);
    record->mCommand = command;
    record->mParam1 = parameter1;
    record->mParam2 = parameter2;
}

// Opens nothing yet; that is left to open. The mutex name is built from devInst, so objects made
// for the same device node use the same name.
RKWinDevice::RKWinDevice(HWND window, const WCHAR* interfacePath, uint32_t devInst) : mWindow(window) {
    mDevInst = devInst;
    char name[64];
    formatText(name, sizeof name, "RKDeviceMutex_%d", static_cast<int>(devInst));
    mDeviceMutex.create(name, false, false);
    if (interfacePath)
        for (const WCHAR* p = interfacePath; *p; ++p) mWidePath.push_back(*p);
    mPath.assign(win32::narrow(mWidePath.c_str()).c_str());
    resetClientBlock(256);
}

RKWinDevice::~RKWinDevice() {
    close(false);
    // A stop that ran on the buffer thread itself left the join to us.
    joinBufferThread();
}

// An invalid handle fails before the driver is called and leaves `returned` unwritten, so callers
// that check the byte count set it to 0 beforehand.
bool RKWinDevice::ioctl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, &got, nullptr);
    if (returned) *returned = got;
    return ok != FALSE;
}

// Opens the device itself for a null suffix, or a named file below it. Failure gives
// INVALID_HANDLE_VALUE, which ioctl and handlesValid test for.
HANDLE RKWinDevice::openPath(const WCHAR* suffix) {
    std::u16string path = mWidePath;
    if (suffix) path += suffix;
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Asks for 255 of the 256 bytes, so the last one can terminate an answer that fills the rest. A
// failed request leaves `out` as it was.
bool RKWinDevice::readText(DWORD code, RKString* out) {
    char text[256] = {};
    if (!outputRequest(mControl, code, text, 255)) return false;
    text[255] = 0;
    out->assign(text);
    return true;
}

// The control file, the memory mapping and the interface version are required, and a failure of
// the latter two closes everything again. The names, description, driver version, speed and serial
// number are optional: a failed request does not make open fail. The description has to be read
// before the hub probe, which uses its product identity.
bool RKWinDevice::open() {
    if (!openHandles(false)) return false;
    readText(RKIOCTL_GET_MANUFACTURER_STRING, &mVendorName);
    readText(RKIOCTL_GET_PRODUCT_STRING, &mProductName);
    outputRequest(mControl, RKIOCTL_GET_DEVICE_DESCRIPTION, &mDescription, sizeof mDescription);

    LuIOCTL map;
    initLuIOCTL(&map, LUIOCTL_MAP_SHARED_MEMORY, LUIOCTL_MEMORY_TYPE_DRIVER_SM, RK_DRIVER_SM_MAPPED_BYTES);
    // A failed request clears the result, so that the null test below covers both a refusal and an
    // empty mapping.
    if (!outputRequest(mControl, RKIOCTL_GENERIC_REQUEST, &map, sizeof map)) map.mResult = 0;
    mDriverBlock = reinterpret_cast<const RkDriverSMHead*>(map.mResult);
    if (!mDriverBlock) {
        asioLog("ASIO cannot map the driver's shared memory\n");
        close(false);
        return false;
    }

    uint32_t version = 0;
    if (!outputRequest(mControl, RKIOCTL_GET_DRIVER_VERSION, &version, 4)) version = 0;
    mDriverVersion = version;

    uint32_t interfaceVersion = 0;
    // The version must be equal: a newer interface is refused just as an older one is.
    if (!outputRequest(mControl, RKIOCTL_GET_INTERFACE_VERSION, &interfaceVersion, 4) ||
        interfaceVersion != RK_INTERFACE_VERSION) {
        asioLog("ASIO driver interface version %u, expected %u\n", interfaceVersion, RK_INTERFACE_VERSION);
        close(false);
        return false;
    }

    mHubCount = 0;
    mBehindHub = 0;
    RKDeviceId id;
    id.set(mDescription.vendorId, mDescription.productId, mDescription.release);
    // The counters are cleared first, so a reopened device does not keep an earlier probe's result
    // when the probe is skipped here.
    if (!isFirmwareProtocolProduct(id)) probeHubs();

    if (mBehindHub) {
        mExtraLatencyFactor = 0;
        uint32_t factor = 0;
        if (outputRequest(mControl, RKIOCTL_GET_EXTRA_LATENCY, &factor, 4)) mExtraLatencyFactor = factor;
    }

    uint32_t highSpeed = 0;
    if (outputRequest(mControl, RKIOCTL_GET_HIGH_SPEED, &highSpeed, 4)) mHighSpeed = highSpeed != 0;

    ELU_COMMAND serial{};
    serial.mCommand = ELU_GetSerialNumberString;
    if (genericRequest(&serial)) {
        // The driver's text need not end inside the payload.
        char text[sizeof serial.mPayload + 1];
        memcpy(text, serial.mPayload, sizeof serial.mPayload);
        text[sizeof serial.mPayload] = 0;
        mSerialNumber.assign(text);
    }
    return true;
}

void RKWinDevice::probeHubs() {
    // Loaded for the probe only; without it or its routines there is none.
    HMODULE cfgmgr = LoadLibraryA("cfgmgr32.dll");
    if (!cfgmgr) return;
    // The routine pointers are valid while the library is loaded, so the whole probe has to finish
    // before FreeLibrary.
    RKConfigManager cm{reinterpret_cast<CM_Get_Device_IDA_Routine>(GetProcAddress(cfgmgr, "CM_Get_Device_IDA")),
                       reinterpret_cast<CM_Get_Parent_Routine>(GetProcAddress(cfgmgr, "CM_Get_Parent"))};
    if (cm.getDeviceId && cm.getParent)
        probeHubChain(cm, mDevInst, &mBehindHub, mDescription.vendorId, mDescription.productId, &mHubCount);
    FreeLibrary(cfgmgr);
}

// Can be repeated: it opens what is still closed and leaves open handles alone. The notify thread
// starts together with the control file. With `withStreaming` the process ID is sent again even
// when the streaming file was already open.
bool RKWinDevice::openHandles(bool withStreaming) {
    mDeviceMutex.lock(-1);
    if (mControl == INVALID_HANDLE_VALUE) {
        mControl = openPath(nullptr);
        if (mControl != INVALID_HANDLE_VALUE) startNotifyThread();
    }
    if (withStreaming && mStreaming == INVALID_HANDLE_VALUE) mStreaming = openPath(u"\\IO_ASIO");
    if (withStreaming && mStreaming != INVALID_HANDLE_VALUE) {
        uint32_t pid = GetCurrentProcessId();
        outputRequest(mStreaming, RKIOCTL_SET_CLIENT_ID, &pid, 4);
    }
    mDeviceMutex.unlock();
    return handlesValid(withStreaming);
}

bool RKWinDevice::handlesValid(bool withStreaming) const {
    return mControl != INVALID_HANDLE_VALUE && (!withStreaming || mStreaming != INVALID_HANDLE_VALUE);
}

// With `keepControl` the control file, the notify thread and the mapped driver block survive, as
// setStreamFormat needs. setStreaming takes the device mutex again while it is held here, so the
// mutex has to be recursive for its owner.
void RKWinDevice::close(bool keepControl) {
    mDeviceMutex.lock(-1);
    if (mStreaming != INVALID_HANDLE_VALUE) {
        // Detached and stopped while the streaming handle is still open, because both steps send
        // requests through it.
        setStreaming(nullptr, nullptr, false);
        stopBufferThread();
        CloseHandle(mStreaming);
        mStreaming = INVALID_HANDLE_VALUE;
    }
    mDeviceMutex.unlock();
    if (keepControl) return;
    // Outside the device mutex: a notification that waits for it can finish.
    stopNotifyThread();
    mDeviceMutex.lock(-1);
    mDriverBlock = nullptr;  // the driver unmaps it with the control file
    if (mControl != INVALID_HANDLE_VALUE) {
        CloseHandle(mControl);
        mControl = INVALID_HANDLE_VALUE;
    }
    mDeviceMutex.unlock();
}

// The record is reset first, so a failure without an answer leaves the defaults. A shorter answer
// than the full record counts as a failure.
bool RKWinDevice::readStreamSettings(DeviceSettings* out) {
    *out = DeviceSettings{};
    if (mControl == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    return outputRequest(mControl, RKIOCTL_GET_STREAM_FORMAT, out, sizeof *out, &got) && got == sizeof *out;
}

// An answer that describes no control at all, with zero counts and no monitoring switch, is
// reported as false, the same as a failed request.
bool RKWinDevice::readMixerLayout(MixerControlLayout* layout) {
    memset(static_cast<void*>(layout), 0, sizeof *layout);
    if (mControl == INVALID_HANDLE_VALUE) return false;
    if (!outputRequest(mStreaming, RKIOCTL_GET_MIXER_LAYOUT, layout, sizeof *layout)) return false;
    return layout->output.count > 0 || layout->input.count > 0 || layout->syncSourceCount > 0 ||
           layout->monitor.count > 0 || layout->monitoringSwitch != 0;
}

bool RKWinDevice::writeMixerLayout(const MixerControlLayout* layout) {
    if (mControl == INVALID_HANDLE_VALUE) return false;
    // The request gets a writable copy, so the caller's layout stays as it was.
    MixerControlLayout copy = *layout;
    return outputRequest(mStreaming, RKIOCTL_SET_MIXER_LAYOUT, &copy, sizeof copy);
}

// The factor is in thousandths of the frames and applies to direction 1: 256 frames with a factor
// of 500 give 128. The product is formed in 64 bits so that it cannot overflow before the
// division.
uint32_t RKWinDevice::extraLatency(uint32_t frames, int direction) {
    if (mExtraLatencyFactor == 0 || direction != 1) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(frames) * mExtraLatencyFactor / 1000);
}

// A result of 0 can also mean that the request failed; the same holds for clientCount.
uint32_t RKWinDevice::otherClientsInProcess() {
    uint32_t n = 0;
    if (mControl == INVALID_HANDLE_VALUE || !outputRequest(mStreaming, RKIOCTL_COUNT_SAME_CLIENT_ID, &n, 4)) return 0;
    return n;
}

uint32_t RKWinDevice::clientCount() {
    uint32_t n = 0;
    if (mControl == INVALID_HANDLE_VALUE || !outputRequest(mStreaming, RKIOCTL_GET_CLIENT_COUNT, &n, 4)) return 0;
    return n;
}

// The byte is set to 0 before anything can fail. A request that reaches the driver can still carry
// a failure in its status word, where a cancelled read gets its own code so that the caller can
// tell it from a hardware error.
int32_t RKWinDevice::readInterruptByte(uint8_t* out) {
    if (!out) return ASE_InvalidParameter;
    *out = 0;
    if (mControl == INVALID_HANDLE_VALUE) return ASE_NotPresent;
    struct {
        uint32_t status;
        uint32_t data;
    } answer{};
    if (!outputRequest(mControl, RKIOCTL_READ_INTERRUPT_IN, &answer, sizeof answer)) return ASE_HWMalfunction;
    if (answer.status == 0) {
        *out = static_cast<uint8_t>(answer.data);
        return ASE_OK;
    }
    if (answer.status == static_cast<uint32_t>(kStatusCancelled)) return RK_ERR_CANCELLED;
    return ASE_HWMalfunction;
}

// The same record is both question and answer, so the payload has to be read from it after the
// call.
bool RKWinDevice::genericRequest(ELU_COMMAND* record) {
    if (!record || mControl == INVALID_HANDLE_VALUE) return false;
    return ioctl(mControl, RKIOCTL_ELU_COMMAND, record, sizeof *record, record, sizeof *record);
}

// 0 is returned for a failed request as well as for mode 0.
uint32_t RKWinDevice::getPerformanceMode() {
    ELU_COMMAND c{};
    c.mCommand = ELU_GetPerformanceMode;
    if (!genericRequest(&c)) return 0;
    uint32_t mode;
    memcpy(&mode, c.mPayload, 4);
    return mode;
}

// Returns the mode found in the payload after the request, which need not be the one asked for, or
// 0 on failure.
uint32_t RKWinDevice::setPerformanceMode(uint32_t mode) {
    ELU_COMMAND c{};
    c.mCommand = ELU_SetPerformanceMode;
    memcpy(c.mPayload, &mode, 4);
    if (!genericRequest(&c)) return 0;
    memcpy(&mode, c.mPayload, 4);
    return mode;
}

bool RKWinDevice::getNotification(RK_NOTIFICATION_ANSWER* out) {
    LuIOCTL n;
    initLuIOCTL(&n, LUIOCTL_GET_NOTIFICATION, 0, 0);
    if (!outputRequest(mControl, RKIOCTL_GENERIC_REQUEST, &n, sizeof n)) return false;
    // Both values travel in one 64-bit result: 0x0000BB8000000004 gives the bits 4 and the value
    // 48000.
    out->mBits = static_cast<uint32_t>(n.mResult);
    out->mValue = static_cast<uint32_t>(n.mResult >> 32);
    return true;
}

// Prepares the block for a new attachment. While the read position is kClientNotAttached,
// availableFrames reports 0, so no buffer is processed before a real position is stored.
void RKWinDevice::resetClientBlock(uint32_t triggerFrames) {
    m_cSharedMemory.output.init(mCurrentFormat.OutChannels, static_cast<int32_t>(mCurrentFormat.Frequency));
    m_cSharedMemory.mTriggerFrames = triggerFrames;
    storeWord(m_cSharedMemory.rtsFramePosIn, kClientNotAttached);
    storeWord(m_cSharedMemory.mClientReady, 0);
    storeWord(m_cSharedMemory.mTriggerTime, 0);
}

// Non-null `settings` start the stream and null ones stop it. A start is recorded as running from
// the driver's answer, whereas a stop ends as not running even if the request fails. A repeated
// start still replaces the attached driver object.
bool RKWinDevice::setStreaming(RKAsioDriver* driver, const DeviceSettings* settings, bool clearNotification) {
    mDeviceMutex.lock(-1);
    bool start = settings != nullptr;
    if (start) {
        mAttachedDriver = driver;
    } else {
        // The thread is stopped before the pointer is cleared, because onBufferEvent works through
        // that object.
        stopBufferThread();
        mAttachedDriver = nullptr;
    }
    if (mStreaming == INVALID_HANDLE_VALUE) {
        mDeviceMutex.unlock();
        return false;
    }
    // Already in the wanted state: true, without a request to the driver.
    if (start == (mRunning.load() != 0)) {
        mDeviceMutex.unlock();
        return true;
    }
    if (clearNotification) {
        RK_NOTIFICATION_ANSWER dropped;
        getNotification(&dropped);
    }
    CLIENT_ATTACH_REQUEST request{};
    if (start) {
        // The block must be reset before its address goes out, since the driver may use it as soon
        // as it is attached. The zeroed request of a stop carries neither the run flag nor an
        // address.
        resetClientBlock(settings->BufferSize);
        request.mRun = 1;
        request.mAddress = reinterpret_cast<uint64_t>(&m_cSharedMemory);
    } else {
        stopBufferThread();
        mRunning = 0;
    }
    bool ok = outputRequest(mStreaming, RKIOCTL_ATTACH_CLIENT_BUFFER, &request, sizeof request);
    Sleep(10);
    if (ok) {
        // Taken from the record after the call, so a successful request that answers with 0 starts
        // no thread.
        mRunning = request.mRun;
        Sleep(20);
    }
    if (!start) mRunning = 0;
    // Started under the device mutex, so a stop cannot slip in between.
    if (ok && mRunning) startBufferThread();
    mDeviceMutex.unlock();
    return ok;
}

// Changes the format with the streaming file closed and then opens it again. `settings` must hold
// the previous settings on entry, as they decide whether the stream may go on; on return they hold
// what the driver reports, if it could be read. Returns whether the format request itself
// succeeded.
bool RKWinDevice::setStreamFormat(const StreamFormat& format, const AsioRegistry& settingsRegistry,
                                  DeviceSettings* settings) {
    if (!handlesValid(true)) return false;
    // The format already in use is accepted without interrupting a running stream.
    if (memcmp(&format, &mCurrentFormat, sizeof format) == 0) return true;
    bool hadStreaming = mStreaming != INVALID_HANDLE_VALUE;
    bool wasRunning = mRunning.load() != 0;
    // Saved before close, which clears the member through setStreaming.
    RKAsioDriver* driver = mAttachedDriver;
    close(true);
    StreamFormat request = format;
    DWORD got = 0;
    bool ok = outputRequest(mControl, RKIOCTL_SET_STREAM_FORMAT, &request, sizeof request, &got);
    if (hadStreaming) openHandles(true);
    DeviceSettings fresh;
    // Read back even after a refused request, so a stream that was running can resume with the
    // settings still in force.
    if (readStreamSettings(&fresh)) {
        bool mayContinue = fresh.BufferSize == settings->BufferSize &&
                           fresh.mStreamFormat.InChannels == settings->mStreamFormat.InChannels &&
                           fresh.mStreamFormat.OutChannels == settings->mStreamFormat.OutChannels;
        *settings = fresh;
        // A change from 44100 to 48000 Hz with the same buffer size and channel counts resumes
        // here. With a different size or count the stream stays stopped, because the host's
        // buffers no longer fit.
        if (wasRunning && mayContinue) setStreaming(driver, settings, false);
        if (ok) saveFormatForRate(settingsRegistry);
    }
    return ok;
}

// Returns 0 before attachment or without the driver's block. When more frames are pending than the
// ring holds, the oldest have been overwritten: the read position skips one ring length, the
// output ring is given the same number of frames without a source, and the count is taken again.
uint32_t RKWinDevice::availableFrames() {
    uint32_t position = loadWord(m_cSharedMemory.rtsFramePosIn);
    if (position == kClientNotAttached || !mDriverBlock) return 0;
    const AudioSM& input = mDriverBlock->input;
    uint32_t n = input.availableFrames(position);
    uint32_t maxFrames = loadWord(input.mMaxFrames);
    if (n > maxFrames) {
        asioLog("ASIO availableFrames > uMaxFrames\n");
        position += maxFrames;
        storeWord(m_cSharedMemory.rtsFramePosIn, position);
        m_cSharedMemory.output.write(nullptr, maxFrames, 0);
        n = input.availableFrames(position);
    }
    return n;
}

// Guards every copy to or from a ring: the header must state the expected channel count and the
// frame capacity that follows from it, and the request must fit that capacity. A channel count of
// 0 is refused first, as it is the divisor.
bool RKWinDevice::ringMatches(const AudioSM& ring, uint32_t channels, uint32_t frames) {
    if (channels < 1 || channels > AudioSM::kMaxChannels) return false;
    return loadWord(ring.mChannelsPerFrame) == channels &&
           loadWord(ring.mMaxFrames) == AudioSM::nMaxSamples / channels && frames <= AudioSM::nMaxSamples / channels;
}

void RKWinDevice::readInput(int32_t* interleaved, uint32_t channels, uint32_t frames) {
    if (!mDriverBlock) return;
    if (!interleaved || channels == 0) {
        // Nothing to copy (a device without inputs), but the read position
        // moves on by the buffer's frames as a read of the ring does: the
        // driver's triggers and the available frames count from it.
        storeWord(m_cSharedMemory.rtsFramePosIn, loadWord(m_cSharedMemory.rtsFramePosIn) + frames);
        return;
    }
    const AudioSM& input = mDriverBlock->input;
    size_t bytes = static_cast<size_t>(channels) * frames * sizeof(int32_t);
    // A mismatch gives silence and leaves the read position where it was.
    if (!ringMatches(input, channels, frames)) {
        asioLog("ASIO input ring of %u channels does not match the buffers' %u\n", loadWord(input.mChannelsPerFrame),
                channels);
        memset(interleaved, 0, bytes);
        return;
    }
    // Read by the geometry just checked, whatever the header says later.
    AudioSMState state;
    state.channels = channels;
    state.maxFrames = AudioSM::nMaxSamples / channels;
    // The read works on a local position, and the shared word is updated after a successful read.
    uint32_t position = loadWord(m_cSharedMemory.rtsFramePosIn);
    if (!input.read(state, position, interleaved, frames, nullptr, copyRingSamples)) {
        memset(interleaved, 0, bytes);
        return;
    }
    storeWord(m_cSharedMemory.rtsFramePosIn, position);
    // Tested after the read, so the position keeps pace with the stream even though this client
    // receives silence.
    if (loadWord(input.mOwnerFile) != 0 && loadWord(input.mOwnerClientValue) != clientValue())
        memset(interleaved, 0, bytes);  // another client owns the input
}

// A null source is refused here, unlike in availableFrames, which passes one to the ring directly.
bool RKWinDevice::writeOutput(const int32_t* interleaved, uint32_t channels, uint32_t frames, uint32_t writeOffset) {
    if (!interleaved || !ringMatches(m_cSharedMemory.output, channels, frames)) {
        asioLog("ASIO output ring of %u channels does not match the buffers' %u\n",
                m_cSharedMemory.output.mChannelsPerFrame, channels);
        return false;
    }
    return m_cSharedMemory.output.write(interleaved, frames, writeOffset);
}

void RKWinDevice::startBufferThread() {
    if (mBufferThread) {
        // A thread cannot wait for its own end, so a start called on the buffer thread leaves it
        // as it is.
        if (GetCurrentThreadId() == mBufferThreadId) return;
        joinBufferThread();  // left by a stop that ran on the thread itself
    }
    mBufferStartEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto-reset: each signal releases one wait, and several signals before that wait count as
    // one.
    mBufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Cleared before the thread exists, as a flag left from the last stop would end it at its
    // first event.
    mBufferStop = 0;
    if (mBufferStartEvent && mBufferEvent)
        mBufferThread = CreateThread(nullptr, 0, bufferThreadProc, this, 0, &mBufferThreadId);
    if (!mBufferThread) {
        closeAndClear(mBufferStartEvent);
        closeAndClear(mBufferEvent);
        return;
    }
    // A thread that has not signalled yet still owns its start event.
    if (WaitForSingleObject(mBufferStartEvent, kStartWaitBufferMs) == WAIT_OBJECT_0) closeAndClear(mBufferStartEvent);
    // The driver receives the thread and its event, which it signals when there is work. The
    // handles must stay open until stopBufferThread has withdrawn them.
    REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(mBufferThread), reinterpret_cast<uint64_t>(mBufferEvent)};
    outputRequest(mStreaming, RKIOCTL_REGISTER_APC_BS, &reg, sizeof reg);
    if (GetThreadPriority(mBufferThread) < THREAD_PRIORITY_TIME_CRITICAL) {
        SetThreadPriority(mBufferThread, THREAD_PRIORITY_TIME_CRITICAL);
        asioLog("ASIO modify ThreadPrio to:%d\n", GetThreadPriority(mBufferThread));
    }
    // Set last, when the thread is running and registered, so the flag does not announce a client
    // that cannot be woken yet.
    storeWord(m_cSharedMemory.mClientReady, 1);
}

// Withdraws the registration first, then sets the flag and wakes the thread. The flag must come
// before the event, because the thread tests it right after waking. A second call skips these
// steps and goes on to the join.
void RKWinDevice::stopBufferThread() {
    if (!mBufferThread) return;
    if (!mBufferStop.load()) {
        REGISTER_APC_REQUEST none{};
        outputRequest(mStreaming, RKIOCTL_REGISTER_APC_BS, &none, sizeof none);
        mBufferStop = 1;
        SetEvent(mBufferEvent);
    }
    // On the thread itself: it leaves once this returns; whoever joins it
    // later closes its event.
    if (GetCurrentThreadId() == mBufferThreadId) return;
    joinBufferThread();
}

void RKWinDevice::joinBufferThread() {
    if (!mBufferThread || GetCurrentThreadId() == mBufferThreadId) return;
    if (!mBufferStop.load()) {
        mBufferStop = 1;
        SetEvent(mBufferEvent);
    }
    // Waits without limit, because the thread uses this object and its events; they are closed
    // after it has ended.
    WaitForSingleObject(mBufferThread, INFINITE);
    closeAndClear(mBufferThread);
    mBufferThreadId = 0;
    closeAndClear(mBufferEvent);
    closeAndClear(mBufferStartEvent);
}

DWORD RKWinDevice::bufferThreadProc(LPVOID self) {
    auto* d = static_cast<RKWinDevice*>(self);
    asioLog("Entering Thread...\n");
    SetEvent(d->mBufferStartEvent);
    for (;;) {
        // The wait is alertable, so asynchronous procedure calls queued to this thread can run in
        // it. Such a return is no buffer event and simply waits again.
        DWORD r = WaitForSingleObjectEx(d->mBufferEvent, INFINITE, TRUE);
        if (r == WAIT_IO_COMPLETION) continue;
        if (r != WAIT_OBJECT_0 || d->mBufferStop.load()) break;
        d->onBufferEvent();
    }
    asioLog("Leaving Thread...\n");
    return 0;
}

// Buffer thread. Takes no lock: a host thread that stops the stream holds
// the device mutex while it waits for this thread.
void RKWinDevice::onBufferEvent() {
    ++mBufferWakeups;
    // Read once: a stop called from processBuffers on this thread clears the member, while the
    // stamp and the drift correction must reach the same filter.
    RKAsioDriver* driver = mAttachedDriver;
    if (!driver) return;
    uint64_t trigger = loadWord(m_cSharedMemory.mTriggerTime);
    if (trigger != 0) {
        mStopwatch.elapsedSince(static_cast<int64_t>(trigger));
        // Consumed, so that a wake-up without a new trigger time is recognised by the 0.
        storeWord(m_cSharedMemory.mTriggerTime, 0);
    } else {
        asioLog("ASIO m_cSharedMemory.mTriggerTime == 0\n");
    }
    const uint32_t triggerFrames = m_cSharedMemory.mTriggerFrames;
    uint32_t n = availableFrames();
    // Too few frames for one buffer: the filter is left untouched and the frames wait for the next
    // wake-up.
    if (n < triggerFrames) return;
    // Stamped before the first pass, while n still counts all waiting frames, because the filter
    // computes the arrival of the oldest one from it.
    driver->timestampFilter().stampWakeup(n);
    int passes = 0;
    // Merged signals can leave several buffers waiting. With a trigger of 256 and 600 frames, two
    // passes of 256 leave 88, if nothing new arrives. Three passes are the limit; what remains
    // waits for the next wake-up.
    for (; passes < 3 && n >= triggerFrames; ++passes) {
        driver->processBuffers(this, n);
        n = availableFrames();
    }
    driver->timestampFilter().correctDrift(n);
}

// Follows the same pattern as the buffer thread, but registers through the control file and keeps
// the default priority. If an event or the thread cannot be created, the device goes on without
// notifications.
void RKWinDevice::startNotifyThread() {
    mNotifyStartEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    mNotifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    mNotifyStop = 0;
    if (mNotifyStartEvent && mNotifyEvent)
        mNotifyThread = CreateThread(nullptr, 0, notifyThreadProc, this, 0, &mNotifyThreadId);
    if (!mNotifyThread) {
        closeAndClear(mNotifyStartEvent);
        closeAndClear(mNotifyEvent);
        return;
    }
    // After a timeout the start event stays open, since the thread may still signal it;
    // stopNotifyThread closes it.
    if (WaitForSingleObject(mNotifyStartEvent, kStartWaitNotifyMs) == WAIT_OBJECT_0) closeAndClear(mNotifyStartEvent);
    REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(mNotifyThread), reinterpret_cast<uint64_t>(mNotifyEvent)};
    outputRequest(mControl, RKIOCTL_REGISTER_APC_Notify, &reg, sizeof reg);
}

void RKWinDevice::stopNotifyThread() {
    // Returns at once on the notify thread itself, which could not wait for its own end.
    if (!mNotifyThread || GetCurrentThreadId() == mNotifyThreadId) return;
    REGISTER_APC_REQUEST none{};
    outputRequest(mControl, RKIOCTL_REGISTER_APC_Notify, &none, sizeof none);
    mNotifyStop = 1;
    SetEvent(mNotifyEvent);
    // The limited wait serves the log line; the thread is waited for in either case.
    if (WaitForSingleObject(mNotifyThread, kNotifyEndWaitMs) != WAIT_OBJECT_0) {
        // It still uses this object and its event: neither may go before it.
        asioLog("ASIO notify thread did not end in time\n");
        WaitForSingleObject(mNotifyThread, INFINITE);
    }
    closeAndClear(mNotifyThread);
    mNotifyThreadId = 0;
    closeAndClear(mNotifyEvent);
    closeAndClear(mNotifyStartEvent);
}

DWORD RKWinDevice::notifyThreadProc(LPVOID self) {
    auto* d = static_cast<RKWinDevice*>(self);
    SetEvent(d->mNotifyStartEvent);
    for (;;) {
        DWORD r = WaitForSingleObjectEx(d->mNotifyEvent, INFINITE, TRUE);
        if (r == WAIT_IO_COMPLETION) continue;
        if (r != WAIT_OBJECT_0 || d->mNotifyStop.load()) break;
        // Runs once per signal and fetches a single answer, in which several notification bits may
        // be set.
        d->onNotifyEvent();
    }
    return 0;
}

// Acts on one condition per notification, in the order broken stream, performance mode, rate, and
// on none while the stream is stopped. The messages are posted, so this thread does not wait for a
// window thread that may itself be waiting for it to end.
void RKWinDevice::onNotifyEvent() {
    if (mControl == INVALID_HANDLE_VALUE) return;
    RK_NOTIFICATION_ANSWER n{};
    if (!getNotification(&n)) return;
    bool running = mRunning.load() != 0;
    LPARAM self = reinterpret_cast<LPARAM>(this);
    if ((n.mBits & STC_STREAM_BROKEN) && running) {
        PostMessageW(mWindow, WM_DEVICE_RESTART, 0, self);
    } else if ((n.mBits & STC_PERFORMANCE_MODE_CHANGED) && running) {
        // Stopped here already, which also ends the buffer thread; the posted message then asks
        // for the restart.
        setStreaming(nullptr, nullptr, false);
        PostMessageW(mWindow, WM_DEVICE_RESTART, 0, self);
    } else if ((n.mBits & STC_STREAM_STARTED) && running && n.mValue != mCurrentFormat.Frequency) {
        PostMessageW(mWindow, WM_DEVICE_RATE_CHANGED, n.mValue, self);
    }
    ++mNotifyWakeups;
}

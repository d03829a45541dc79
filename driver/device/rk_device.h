// RKDevice: the driver's model of one attached USB audio device and its
// streaming engine. The kernel device creates it at initialisation and
// deletes it at shutdown; every other driver subsystem reaches the device
// through it. It owns the parsed configuration tree (mConfigurations), the
// description record, the settings and the interface and pipe choices, which
// point into that tree and are cleared before the tree goes; the request
// pools, the service-thread bank, the QV engine, the frame-pattern observer,
// the mix and input buffers; and the client stream files listed in mAllFiles
// (mStreamFiles holds the attached ones). Its methods run at PASSIVE_LEVEL
// under the kernel device's dispatch mutex unless they say otherwise.
//
// Streaming flags: m_bStreamingStarted (running), StreamingSuspended
// (suspended for a device write, or to be restarted after a
// reconfiguration) and mStartedOnce (the first-start steps ran for this
// configuration). The first two are bytes that completion routines, the
// work thread and the position DPC read without a lock to decide whether to
// re-arm or serve, so each access is atomic (KeAtomicFlag); every stop
// clears m_bStreamingStarted before it waits.
#pragma once

#include <array>
#include <cstddef>

#include "common/control_interface.h"
#include "common/descriptor_reader.h"
#include "common/descriptor_snapshot.h"
#include "common/device_descriptor_record.h"
#include "common/device_settings.h"
#include "common/device_specific.h"
#include "common/format_entry.h"
#include "common/mixer_control_layout.h"
#include "common/product_table.h"
#include "common/rk_device_id.h"
#include "driver/device/channel_post_processor.h"
#include "driver/device/dev_io.h"
#include "driver/device/format_fallback.h"
#include "driver/device/iso_converter_choice.h"
#include "driver/device/km2xx_data.h"
#include "driver/frame/ke_pool.h"
#include "driver/frame/ke_ref.h"
#include "driver/frame/ke_spin_lock.h"
#include "driver/stream/frame_pattern_observer.h"
#include "driver/stream/kernel_thread_bank.h"
#include "driver/stream/qv_engine.h"
#include "driver/stream/request_pools.h"
#include "driver/stream/stream_state.h"
#include "platform/kernel/wdm.h"

class KeFile;
class RKControlFile;
class RKDeviceFile;
class RKKernelDevice;
class RkDriverSM;
class USBConfiguration;
class USBInterface;
class USBPipe;
struct AudioSM;

// How a stream moves its data, chosen at every stream start from the pipes
// that the configuration bound.
enum class ProcessingMode : uint8_t {
    None,                   // no pipe: nothing started
    IsocInBulkOut,          // isochronous in, bulk out
    IsocInIsocOut,          // isochronous in and out, served by the service thread
    IsocInIsocOutCallback,  // isochronous in and out, served in the completion routines
    IsocIn,                 // isochronous in only
    IsocOutBulkIn,          // isochronous out (with feedback), bulk in
    IsocOut,                // isochronous out only, filled at submission
    Bulk,                   // bulk in and/or out, clocked by keep-alive requests
};

// The kinds of isochronous request the lifecycle puts in flight.
enum class IsocRequestKind : uint8_t { In, InQuilstad, Out, OutPure, OutCallbackBased, Feedback, KeepAlive, Count };

// The isochronous requests a stream asked for: per kind the number of
// requests that found a slot and the start frame of the first. Cleared at
// every stream start.
struct IsocRequestsAsked {
    uint32_t count[static_cast<int>(IsocRequestKind::Count)] = {};
    uint32_t firstStartFrame[static_cast<int>(IsocRequestKind::Count)] = {};

    uint32_t of(IsocRequestKind kind) const { return count[static_cast<int>(kind)]; }
    uint32_t total() const;
};

// The frames a millisecond the isochronous pipes are sized for at a rate,
// with room for the device's clock; 0 for a rate the table does not list.
uint32_t isocFramesPerMs(uint32_t rate);

class RKDevice : public KePoolObject {
public:
    static constexpr size_t kStringBytes = 256;

    static constexpr size_t kMixBufferBytes = 256 * 1024;
    static constexpr size_t kDmaAudioInBytes = 64 * 1024;
    static constexpr int kLevelChannels = 32;
    static constexpr size_t kPanelSnapshotBytes = 64;
    static constexpr int kControlFileSlots = 4;
    static constexpr int kInputPoolSlots = 10;
    static constexpr int kOutputPoolSlots = 5;
    static constexpr int kFeedbackPoolSlots = 10;
    static constexpr int kKeepAlivePoolSlots = 10;
    static constexpr ULONG kExtraLatency = 2;

    // Allocated zeroed by the kernel device at its initialisation
    // (PASSIVE_LEVEL). A buffer that cannot be allocated stays null; the
    // stream then does not start.
    RKDevice(RkDriverSM* driverSM, RKKernelDevice* kernelDevice, bool driverSetupActive);
    // At the kernel device's shutdown (PASSIVE_LEVEL), streaming stopped.
    virtual ~RKDevice();

    // Identity and product traits. The identity is mDeviceDescriptor's; the
    // traits are its row of the product table, resolved at every
    // device-descriptor intake (the bus-speed traits also need the
    // high-speed flag of mDeviceSpecific).
    RKDeviceId deviceId() const { return mDeviceDescriptor.id(); }
    const ProductProfile& product() const { return mProduct; }
    bool hasTrait(ProductTrait trait) const { return mProduct.has(trait); }
    bool isDevice(const ProductKey& product) const { return deviceId().is(product); }
    bool isDevice(uint16_t vendorId, uint16_t productId, uint16_t release = kAnyRelease) const {
        return deviceId().isDevice(vendorId, productId, release);
    }
    bool isHighSpeed() const { return mDeviceSpecific.isHighSpeed(); }
    bool isLenientInputDevice() const { return hasTrait(ProductTrait::LenientInput); }
    bool allowsRequestsWhileStreaming() const { return hasTrait(ProductTrait::RequestsWhileStreaming); }
    bool isFirmwareProtocolDevice() const { return hasTrait(ProductTrait::FirmwareProtocol); }
    bool isQvMidiDevice() const { return hasTrait(ProductTrait::QvMidi); }
    bool isQvOnMidiInterface() const { return hasTrait(ProductTrait::QvOnMidiInterface); }
    bool isBulkStreamingDevice() const { return isHighSpeed() && hasTrait(ProductTrait::BulkStreaming); }
    bool isMixedIsoBulkDevice() const { return isHighSpeed() && hasTrait(ProductTrait::MixedIsoBulk); }
    bool needsHighSpeedBus() const { return mDeviceSpecific.mRequiresHighSpeed != 0; }
    bool hidesMidiInterface() const { return mDeviceSpecific.mHideMidiInterface != 0; }

    // Descriptor intake, called by device start in this order: the device
    // descriptor, each configuration descriptor set, then onDescriptorsRead.
    //
    // The 18 bytes read at start, whatever the transfer's status. The first
    // call for this object also sets up the capability record; every call
    // initialises the settings and, outside a setup run, loads them.
    void setDeviceDescriptor(DescriptorReader& reader);
    // One whole configuration descriptor set: product repairs of the raw
    // bytes, the parse into mConfigurations, the format fix-ups. False when
    // the reader is empty or the parse fails.
    bool addConfigurationDescriptor(DescriptorReader& reader);
    // The format list, the display names and the description record; false
    // when the device has no description record.
    bool onDescriptorsRead();
    // Drops the configuration tree and everything that points into it; before
    // the descriptors are read again.
    void releaseConfigurations();
    void fillDescriptorSnapshot(DescriptorSnapshot& record) const;
    // The device's own record, or null when it could not be allocated.
    const DescriptorSnapshot* getDescriptorSnapshot() const { return mDescriptorSnapshot.as<DescriptorSnapshot>(); }
    USBConfiguration* configurationAt(int index) const;
    int configurationCount() const { return mConfigurations.count(); }

    // The format list.
    bool addFormatEntry(uint32_t rate, uint32_t inChannels, uint32_t inResolution, uint32_t outChannels,
                        uint32_t outResolution);
    uint32_t formatCount() const { return mFormatCount; }
    const FormatEntry* formatAt(uint32_t index) const { return index < mFormatCount ? &mFormats[index] : nullptr; }

    // Format clean-ups over every streaming alternate setting of every
    // configuration; a cleared descriptor is no longer Format Type I.
    void removeFormatsWithBits(uint32_t bits);
    void removeRate(uint32_t rate);
    void presentMonoAsStereo();
    void removeFormatsWithChannels(uint32_t channels);

    void setUSB2Device();
    // Blocks the calling thread for that long (PASSIVE_LEVEL).
    void waitMs(LONG ms);
    // The clock code of the one product that takes it; false for every other.
    bool writeClockCode(UCHAR code);

    // Interface and format choice, run by configure-device and select
    // configuration. False while the device is being removed or without a
    // configuration; a format that cannot be found is not a failure.
    bool findInterfacesInConfig();
    // One search with the fallback order of FormatFallback. The in/out
    // arguments hold the format to try and, afterwards, the format found (or
    // the last one tried).
    bool tryFindInterfaces(USBInterface** inAlternate, USBInterface** outAlternate, StreamTry& format);
    void clearInterfaces();
    // Forgets the selected configuration, the streaming interfaces and every
    // pipe; the caller clears what else it needs to.
    void clearStreamingSelection();
    // After select configuration has bound the pipes; stackSize is the IRP
    // stack size for the device's own requests.
    void configurationDone(CHAR stackSize);
    void chooseIsoOutEncoder();
    void chooseIsoInDecoder();
    void chooseInputPostprocessor();
    bool configurationSelected() const { return mSelectedConfiguration != nullptr; }

    // Settings.
    // Copies the 76-byte record; a measured digital-input rate replaces the
    // rate in the copy and in the device's own record.
    void getSettings(DeviceSettings* destination);
    DeviceSettings& settings() { return mSettings; }
    StreamFormat& getStreamFormat() { return mSettings.mStreamFormat; }
    DeviceModeSettings& getDeviceModeSettings() { return mSettings.mDeviceModeSettings; }
    // The defaults, after a failed selection.
    void setSettingsDefaults();

    // Device status.
    // Records a hardware failure: each new failure replaces the status, except
    // that a recorded STATUS_DEVICE_NOT_CONNECTED is never replaced; failures
    // during a driver setup run are ignored. Also called at DISPATCH_LEVEL.
    void onHardwareDeviceFailure(NTSTATUS status);
    bool hasHardwareFailure() const { return __atomic_load_n(&mbDeviceHardwareFailure, __ATOMIC_ACQUIRE) != 0; }
    NTSTATUS hardwareFailureStatus() const { return __atomic_load_n(&mHardwareFailureStatus, __ATOMIC_ACQUIRE); }
    // Reads the device descriptor again; a failure is recorded.
    void checkDeviceConnected();
    bool updateQvInputSelector(UCHAR* selector, bool force);
    NTSTATUS writeSyncMode();
    void setCpldByte(UCHAR value);
    // The geometry for the current settings, then the audio-adapter client.
    void refreshGeometryAndNotify();
    // Device start: the firmware version word, and the channel counts and
    // firmware name of the products that report them. The status of the
    // last request; 0 for devices that are not asked.
    NTSTATUS scanFirmwareVersion();
    // Modes 1 to 6: a different mode is stored, the geometry recomputed and
    // the control files told (STC_PERFORMANCE_MODE_CHANGED); any other value
    // is STATUS_INVALID_PARAMETER and changes nothing.
    NTSTATUS setPerformanceMode(uint32_t mode);
    // RKIOCTL_READ_INTERRUPT_IN on the dispatch thread, under the dispatch
    // mutex: a one-byte interrupt-IN transfer on the HID interface's pipe.
    // Without the pipe the answer is STATUS_INVALID_PARAMETER at once.
    // Otherwise the request is pended (STATUS_PENDING) until the transfer
    // ends, then completed with success and the transfer's status and byte:
    // STATUS_CANCELLED when the request is cancelled (its thread ends) or the
    // pipe is aborted (a new configuration, a stop, a removal).
    NTSTATUS readInterruptStatusByte(PIRP irp, RK_INTERRUPT_STATUS_ANSWER* answer);
    // Ends every interrupt-IN read in flight as cancelled, before the pipe
    // goes; at PASSIVE_LEVEL.
    void abortInterruptIn();
    // Frames of latency that clients add (RKIOCTL_GET_EXTRA_LATENCY).
    ULONG getExtraLatency() const { return kExtraLatency; }

    // Generic commands (driver/frame/elu_commands.cpp), run in place on the
    // caller's record: a command changes only the payload bytes it names.
    NTSTATUS onEluCommand(ELU_COMMAND& record);
    // The commands about the caller's client file; STATUS_NO_SUCH_FILE and no
    // change without one.
    NTSTATUS onEluFileCommand(RKDeviceFile* file, ELU_COMMAND& record);
    // A token for a new client file: non-zero, unique among the device's
    // files, and not an address (it lies in memory that clients map).
    uint64_t newOwnerToken() { return ++mLastOwnerToken; }
    // The owner pair of the driver's input ring, which clients read from
    // their mapped view at any time: set writes the client value and then
    // the token, clear the token and then the value, each one aligned atomic
    // store. Nothing without shared memory or a token.
    bool ownsInputRing(const RKDeviceFile* file) const;
    void setInputRingOwner(const RKDeviceFile* file, uint64_t clientValue);
    void clearInputRingOwner();
    // A client file goes: it stops owning the input ring and being the
    // exclusive output file. Called by the file's destructor.
    void forgetClientFile(const RKDeviceFile* file);

    // The mixer control layout (RKIOCTL_GET_MIXER_LAYOUT / SET_MIXER_LAYOUT).
    void getMixerLayout(MixerControlLayout* destination) const;
    // Applies a client's layout; the record's result word answers 1 when the
    // device was restarted for it.
    void setMixerLayout(MixerControlLayout& record);
    const MixerControlLayout& mixerLayout() const { return mMixerControlLayout; }
    // The KM2xx mixer image under Parameters.
    void saveMixerBinaries();

    // The S/PDIF channel status; before every stream start.
    NTSTATUS writeSpdifChannelStatus();
    // The settings under the driver's Parameters key.
    void saveSettings();
    // The status notification to every plain file and control file of the
    // device. At up to DISPATCH_LEVEL.
    void stcNotify(ULONG bits, ULONG value);

    // Client files (driver/frame/client_files.cpp, control_files.cpp).
    //
    // A new client stream file for the open of a \IO_ASIO or
    // \IO_SINGLE_INSTANCE handle, listed in mAllFiles with an owner token of
    // its own; none for a second single-instance file or a 65th file.
    RKDeviceFile* createFile(KeFile* keFile, bool singleInstance);
    // At the close: the owner pair and the exclusive output when the file
    // holds them, stop, out of both lists, deleted.
    void deleteFile(RKDeviceFile* file);
    // Stops every attached file but `kept` (which may be null).
    void detachOtherFiles(RKDeviceFile* kept);
    bool isClientFile(const RKDeviceFile* file) const;
    // Other open client files with the same client id; 0 without a file.
    ULONG countSameClientId(const RKDeviceFile* file) const;
    ULONG clientFileCount() const;
    ULONG attachedFileCount() const;
    // The first free of the four control-file slots, with an outstanding-I/O
    // reference of the kernel device; none when all four are held.
    RKControlFile* openControlFile();
    // Frees the slot and the reference; a file no slot holds is ignored.
    void closeControlFile(RKControlFile* file);

    // Level meters (driver/frame/level_meters.cpp). The reads copy, then
    // clear; a null buffer does nothing.
    void onLevelinfoExAttach(LONG n);
    void onLevelinfoExDetach(LONG n);
    // 256 bytes: 32 input peaks, then 32 output peaks.
    void readLevelInfo(void* buffer);
    // 64 bytes: the top byte of each input peak, then of each output peak.
    void readPeakLevels(void* buffer);
    // 64 bytes: the panel snapshot that is not being written.
    void readPanelSnapshot(void* buffer);

    // Streaming lifecycle (driver/stream/stream_*.cpp).
    //
    // Device start, with the lower device's IRP stack size plus 1: the four
    // request pools for the bus speed; a restart keeps what they hold.
    void initRequestPools(CHAR stackSize);
    // Start streaming with the current configuration: the first attached
    // client, configuration done after a suspension, WORK_RESTART_STREAM.
    // Nothing while the stream runs or is suspended.
    void startStreaming();
    // (Re)starts the running machinery: rings, counters, the processing
    // mode, the first requests. Also the resume after a suspension.
    void startStream();
    // The first isochronous requests from the current frame plus four.
    void issueInitialRequests(bool outputFilledAtOnce);
    // Removes the service function and clears m_bStreamingStarted; with
    // wait (PASSIVE_LEVEL only) also waits for the requests and stops MIDI.
    void stopStreaming(bool wait);
    // Stops for a device write; true when it suspended a running stream (the
    // caller then resumes with startStream). False above PASSIVE_LEVEL.
    bool suspendStreaming();
    // Cancels the bulk transfers and waits (about a second at most) for the
    // isochronous requests, which end at their scheduled frames.
    void stopAudioRequests();
    // Busy slots of the four request pools.
    int busyRequestSlots() const;
    // The stream broke: stop without waiting and queue the recovery. At
    // DISPATCH_LEVEL from completion routines and service passes.
    void irqlOnStreamBroken(const char* source);
    // A client's format (RKIOCTL_SET_STREAM_FORMAT, ELU_SetCurrentConfig, the
    // audio adapter): the record is updated where the device takes other
    // values (0-channel resolutions, a measured digital-input rate).
    void setCurrentConfig(StreamFormat& format);
    // The rate without reconfiguring; false (and the old pipe sizes) when a
    // pipe cannot be sized for it.
    bool changeSampleRate(uint32_t rate);
    // The pipe's maximum transfer for the rate (0: the settings rate).
    bool setPipeMaxTransfer(USBPipe* pipe, uint32_t rate);
    void initFramePattern();
    void startMidi();
    void stopMidi();
    // The sampling-frequency sequence of the docking product.
    void setFrequencySpecial();
    // Called by the client stream file's attach request.
    void attachStreamFile(RKDeviceFile* file);
    void detachStreamFile(RKDeviceFile* file);
    void selectStreamingAlternates();
    void selectIdleAlternates();
    // Stop and remove: stop, then drop every client's mapped block.
    void stopAndCloseFiles();
    void stopServiceThread();
    // A device started again after a stop gets its service thread again.
    bool startServiceThread();
    // The attached files; walked and changed only under streamFilesLock().
    KeRefList& attachedFileList() QB17_REQUIRES(mStreamFilesLock) { return mStreamFiles; }
    bool isStreaming() const { return m_bStreamingStarted != 0; }
    LONG attachCount() const { return mAttachCounter.value(); }
    // The lock that guards mStreamFiles: the dispatch side holds it to add
    // or remove a file, the service pass and the position DPC to walk it.
    KeSpinLock& streamFilesLock() QB17_RETURN_CAPABILITY(mStreamFilesLock) { return mStreamFilesLock; }

    // The isochronous engine (driver/stream/isoc_*.cpp). The requests
    // return without effect when streaming has not started or is suspended;
    // the re-arms also without a current frame or after a hardware failure.
    // They run at stream start (PASSIVE_LEVEL), then where the processing
    // mode re-arms: the service thread, or completion routines at
    // DISPATCH_LEVEL, never both for one stream.
    void requestIsocIn();
    void requestIsocInQuilstad();
    void requestIsocOut();
    void requestIsocOut_Pure();
    void requestIsocOut_CallbackBased();
    void requestIOFeedback();
    void requestIOKeepAlive();
    void initNextTransactionIn();
    void initNextTransactionInQuilstad();
    void initNextTransactionOut();
    void initNextTransactionFeedback();
    void initNextTransactionKeepAlive();
    // Completion handlers, from the kernel device's completion routines at
    // DISPATCH_LEVEL; the write handlers release the slot.
    void onIsocReadComplete(RKIsocRB* slot);
    void onIsocReadCompleteQuilstad(RKIsocRB* slot);
    void onIsocWriteComplete(RKIsocRB* slot);
    void onIsocWriteComplete_Pure(RKIsocRB* slot);
    void onIsocWriteComplete_CallbackBased(RKIsocRB* slot);
    void onKeepAliveComplete(RKIsocRB* slot);
    void isocReadCompleteFeedback(const FeedbackValues& values);
    // Posts a work code to the kernel device's work thread (up to
    // DISPATCH_LEVEL); a code that cannot be posted is logged.
    void postWork(UCHAR code);
    // The passes the callback-based and output-only modes run in their
    // completions (driver/stream/isoc_input_pass.cpp, isoc_output_pass.cpp).
    void rtsProcessIsocInWithRB(AudioSM* ring, RKIsocRB* slot);
    void rtsProcessIsocInWithRBQuilstad(AudioSM* ring, RKIsocRB* slot);
    ULONG rtsIsocInput(AudioSM* ring, IsocPacketBatch* batch);
    ULONG rtsIsocInputQuilstad(AudioSM* ring, IsocPacketBatch* batch);
    // The body of both request passes: the request's packets through
    // `deliver` and the slot finished; `routine` names the caller in the log
    // line of a request without its URB.
    using IsocInputRoutine = ULONG (RKDevice::*)(AudioSM* ring, IsocPacketBatch* batch);
    void rtsDeliverInputRequest(AudioSM* ring, RKIsocRB* slot, IsocInputRoutine deliver, const char* routine);
    void rtsProcessIsocOutDirect(RKIsocRB* slot, ULONG* framesOut, ULONG bytes);
    void rtsProcessIsocOutDirectQuilstad(uint8_t* audio, ULONG* framesOut, ULONG bytes);
    // The body of both: the frames of `bytes` into *framesOut, the clients
    // mixed into `audio` (silence with none ready; null: nothing written)
    // and the output position moved on; `routine` names the caller in the
    // log line of a format without frame bytes.
    void rtsFillDirectOutput(uint8_t* audio, ULONG* framesOut, ULONG bytes, bool matrix, const char* routine);
    void rtsServiceIsocOutDirect(RKIsocRB* slot, ULONG bytes);
    void rtsAttachReadyFiles(AudioSM* ring);
    void rtsUpdateBufferSize(AudioSM* ring);
    // Client output (driver/stream/client_mix.cpp). The smallest frames
    // readable at `position` over the ready clients (0 with none) and their
    // number; a client whose ring header no longer matches the geometry it
    // attached with is not ready.
    void rtsClientFramesAvailable(LONG* smallest, ULONG* ready, ULONG position);
    // Mixes `frames` frames of the clients at mRtsOutPos and encodes them
    // into `packet`; the KM246 form through the matrix mixer.
    void rtsMixClientOutput(uint8_t* packet, ULONG frames);
    void rtsMixKm246Output(uint8_t* packet, ULONG frames);
    void rtsMixOutput(uint8_t* packet, ULONG frames, bool matrix);
    int32_t* km246Mixer_2CH(const int32_t* input, ULONG frames);
    int32_t* km246Mixer_4CH(const int32_t* input, ULONG frames);
    int32_t* km246Mixer_6CH(const int32_t* input, ULONG frames);
    // One smoothing step of the working gain matrix toward the premixer's.
    void km246SmoothGains();
    // The KM2xx matrix path applies: a matrix product not in stereo-mix mode.
    bool usesKm246MatrixPath() const;
    // Frames per mixing chunk: every buffer the chunk passes through holds it.
    ULONG mixChunkFrames() const;
    // Input delivery (driver/stream/isoc_input_pass.cpp): post-processor,
    // equalisers, meters, the write into the input ring.
    void rtsDeliverInput(AudioSM* ring, int32_t* samples, ULONG frames);
    // The service gate of every service pass: false (and no pass) when the
    // stream does not run, after a hardware failure (the service function
    // is removed), without a current frame, or unforced in the frame of
    // the last pass; on true the driver's input ring, with waiting clients
    // attached to it.
    bool rtsPrepareService(AudioSM** ring, bool force);
    // The thread-mode passes (driver/stream/isoc_output_pass.cpp,
    // isoc_input_pass.cpp, bulk_requests.cpp): the isochronous ones answer
    // the packets (milliseconds) they took, the bulk ones whether they did
    // something.
    ULONG rtsProcessIsocOut(ULONG* framesOut = nullptr);
    ULONG rtsProcessIsocIn(AudioSM* ring, ULONG* framesOut = nullptr);
    bool rtsProcessBulkIn(AudioSM* ring);
    bool rtsProcessBulkOut();
    // The bulk re-issues that the service thread's drain calls.
    void bulkAudioIn();
    void bulkAudioOut();
    // Bulk streaming (the bulk engine's): false when it did not start.
    bool startBulkStreaming();
    bool cancelBulkTransfers(bool wait);

    // Members, in the order of the device's data model where practical.
    // Counted by the stream-broken recovery, cleared by the device reset
    // and at the feedback lock.
    ULONG mStreamBrokenCount = 0;
    KM2xxData mKm2xxData = {};
    ChannelPostProcessor mInputPostProcessor = {};
    ChannelPostProcessor mOutputPostProcessor = {};
    // The RIAA filter loops of the phono interface (input channels 1 and 2,
    // and 3 and 4); set only while a filter is in use.
    // Published whole (release) and loaded once per delivery (acquire).
    const void* mRiaaLoop[2] = {};
    // The working gain matrix of the KM2xx matrix mixer, unity on the
    // diagonal until the premixer smooths it.
    int64_t mGainRows[8][8] = {{0x400000}, {0, 0x400000}, {0, 0, 0x400000}, {0, 0, 0, 0x400000},
                               {0, 0, 0, 0, 0x400000}, {0, 0, 0, 0, 0, 0x400000},
                               {0, 0, 0, 0, 0, 0, 0x400000}, {0, 0, 0, 0, 0, 0, 0, 0x400000}};
    // Once per stream: the matrix mixer's channel-count mismatch was logged.
    UCHAR mKm246MismatchLogged = 0;
    // The input error policy fired in the current pass.
    UCHAR mInputPolicyFired = 0;
    RkDriverSM* mpDriverSM;
    DeviceData mDeviceData = {};
    DeviceSpecific mDeviceSpecific = {};
    uint32_t mFormatCount = 0;
    FormatEntry mFormats[kMaxFormatEntries] = {};
    KernelThreadBank mBank;
    // Level-info clients; the service passes update the meters while it is
    // not 0.
    LONG mLevelInfoExCount = 0;
    int32_t mInputPeaks[kLevelChannels] = {};
    int32_t mOutputPeaks[kLevelChannels] = {};
    UCHAR mPanelSnapshots[2][kPanelSnapshotBytes] = {};
    ULONG mPanelSnapshotIndex = 0;
    KeAtomicFlag m_bStreamingStarted = 0;
    IsoEncodeRoutine mIsoOutEncoder = nullptr;
    IsoDecodeRoutine mIsoInDecoder = nullptr;
    // Mixed client output before encoding, and the matrix mix output.
    KePoolBuffer mMixBuffer;
    KePoolBuffer mMatrixMixBuffer;
    DeviceDescriptorRecord mDeviceDescriptor = {};
    // The product-table profile of mDeviceDescriptor's identity.
    ProductProfile mProduct = {};
    // The streams: pipe, next transaction frame, request pool, sequence and
    // errors of each kind (stream_state.h).
    IsocInStream mIsocIn;
    IsocOutStream mIsocOut;
    FeedbackStream mFeedback;
    KeepAliveStream mKeepAlive;
    BulkInStream mBulkIn;
    BulkOutStream mBulkOut;
    USBPipe* m_pcInPipeInterrupt = nullptr;
    KeAtomicFlag StreamingSuspended = 0;
    USBConfiguration* mSelectedConfiguration = nullptr;
    USBInterface* m_pcControlInterface = nullptr;
    USBInterface* m_pcInInterface = nullptr;
    USBInterface* m_pcOutInterface = nullptr;
    USBInterface* m_pcHidInterface = nullptr;
    USBInterface* m_pcMidiInterface = nullptr;
    UCHAR mStartedOnce = 0;
    UCHAR mFirstDescriptorCall = 1;
    KeRefList mConfigurations;
    RKFramePatternObserver mFramePattern;
    RKKernelDevice* m_cKernelDevice;
    // Firmware-update mode, entered by RKIOCTL_ENTER_FIRMWARE_UPDATE(_RECONFIGURE)
    // and never left: while set, only \FW_UPDATE opens are accepted.
    UCHAR mFirmwareUpdateMode = 0;
    ULONG mFirmwareVersion = 0;
    char mFirmwareName[16] = {};
    UCHAR mbDeviceHardwareFailure = 0;
    NTSTATUS mHardwareFailureStatus = STATUS_SUCCESS;
    KePoolBuffer mDescriptorSnapshot;
    // Isochronous input and output processed in the completion routines.
    UCHAR mbCallbackBasedProcessing = 0;
    // Manufacturer, product and serial number, zero-terminated ANSI.
    char mManufacturerString[kStringBytes] = {};
    char mProductString[kStringBytes] = {};
    char mSerialNumberString[kStringBytes] = {};
    DeviceSettings mSettings = {};
    // The per-device mixer control layout that follows the settings.
    MixerControlLayout mMixerControlLayout = {};
    // Every open client file, and the clients attached to streaming.
    KeRefList* mAllFiles = nullptr;
    KeSpinLock mStreamFilesLock;
    KeRefList mStreamFiles QB17_GUARDED_BY(mStreamFilesLock);
    KeAtomicCounter mAttachCounter;
    // Only this client is mixed while set.
    RKDeviceFile* mExclusiveOutputFile = nullptr;
    RKDeviceFile* mSingleInstanceFile = nullptr;
    // The last owner token given to a client file.
    uint64_t mLastOwnerToken = 0;
    QV mQV;
    ULONG mBulkWireBits = 16;
    ULONG mBulkEncoderCarry = 0;
    // The device register byte of the one product that has it; read from
    // the service key at construction, written back at teardown only for
    // that product.
    UCHAR VeyCPLDByte = 0;
    UCHAR mCpldWriteGuard = 0;
    RKControlFile* mControlFiles[kControlFileSlots] = {};
    // Decoded input before delivery.
    KePoolBuffer mpDMAAudioInBuffer;
    UCHAR mFeedbackStartPhase = 0;
    UCHAR mDriverSetupActive;
    ULONG mRtsOutPos = 0;
    ULONG mBlocksPerSecond = 0;
    ULONG mRtsBulkInFramesPerBlock = 0;
    ULONG mRtsBulkOutFramesPerBlock = 0;
    ULONG mRtsLastFrame = 0;
    ULONG mRtsCurrentFrame = 0;
    ULONG mLastBulkOutFrame = 0;
    ULONG mLastBulkOutSequence = 0;
    // A client may be waiting to be attached to the running stream; set by
    // stream start and by attachStreamFile (under the stream-files lock,
    // after the file is listed).
    UCHAR mAttachPending = 0;
    ULONG mSmallestBuffer = 0;
    ULONG mMsPerRequest = 0;
    ULONG mFramesAhead = 0;

    // The processing mode of the last stream start, and the isochronous
    // requests asked for since.
    ProcessingMode mProcessingMode = ProcessingMode::None;
    IsocRequestsAsked mRequestsAsked;
    // The stand-ins that have said they are not available this stream.
    uint32_t mStandInsReported = 0;
    // Stream start issues the first output-only requests in one frame: the
    // gate is forced for them, so each is filled, not only the first.
    UCHAR mForceInitialOutputService = 0;

private:
    // The four request pools, for the steps that treat them all alike.
    std::array<RKIsocRBPool*, 4> requestPools() {
        return {&mIsocIn.mInPool, &mIsocOut.mOutPool, &mFeedback.mFeedbackPool, &mKeepAlive.mKeepAlivePool};
    }
    std::array<const RKIsocRBPool*, 4> requestPools() const {
        return {&mIsocIn.mInPool, &mIsocOut.mOutPool, &mFeedback.mFeedbackPool, &mKeepAlive.mKeepAlivePool};
    }
    void initRuntimeState();
    void term();
    void chooseProcessingMode();
    // The engine's own steps (driver/stream/isoc_requests.cpp).
    bool streamRuns() const;
    bool streamHealthy() const;
    bool microframePipe(const USBPipe* pipe) const;
    void countIssued(IsocRequestKind kind, ULONG startFrame);
    bool requestFits(const RKIsocRBPool& pool, ULONG packets, ULONG64 bytes, const char* routine);
    void noFreeSlot(const char* routine);
    void giveBack(RKIsocRB* slot);
    ULONG64 outputLengths(ULONG packets, ULONG header, ULONG* lengths, ULONG* frames);
    // An output request of `ms` milliseconds being built: its packets, start
    // frame and lengths from the frame pattern.
    struct OutputRequest {
        ULONG packets = 0;
        ULONG start = 0;
        ULONG64 total = 0;
        // No slot holds more packets than a high-speed one; requestFits
        // checks the count against the slot before these are filled.
        ULONG lengths[RKIsocRB::kHighSpeedPackets];
        ULONG frames[RKIsocRB::kHighSpeedPackets];
    };
    // The steps the output requests share: the pipe, the NTF and sequence
    // moved on, a slot claimed and the lengths filled in; null when nothing
    // is to be submitted.
    RKIsocRB* claimOutputRequest(const char* routine, const char* noPipeLog, IsocRequestKind kind, ULONG ms,
                                 ULONG header, OutputRequest& r);
    bool currentFrameForRearm(ULONG* frame);
    // Passes of a later step: each says once per stream start that it is
    // not available.
    enum class StandIn : uint8_t { GainSmoothing, RiaaFilter, BulkPasses, BulkInReissue, BulkOutReissue };
    void reportUnavailableOnce(StandIn which, const char* routine);
    void applyProductChannelRules(StreamTry& working);
    bool searchRetryFormats(USBInterface** in, USBInterface** out, StreamTry& working);
    bool searchDescending(USBInterface** in, USBInterface** out, StreamTry& working);
    void logInterface(const char* label, const USBInterface* interface) const;
    void applyHardwareChannels(uint32_t& inHw, uint32_t& outHw) const;
    // Configuration done: the built layout, merged with the stored one.
    void configureMixerLayout();
};

// The firmware version word from the first three bytes b0, b1, b2 of the
// firmware answer: its bytes, from the most significant, are b1, the tens of
// b2, the units of b2 and b0.
ULONG firmwareVersionWord(const UCHAR* answer);

// The control-code table of the dispatcher: one row per code with where its
// request travels, the output-length and open-file checks with the status
// of a failed check, and the handler. The dispatcher (control_dispatch.cpp)
// runs the row's checks and transport, then the handler; the handlers
// (control_handlers.cpp) trust what the checks established.
#pragma once

#include "common/control_interface.h"
#include "platform/kernel/wdm.h"

class RKKernelDevice;
class KeDispatchLock;
class KeFile;
class RKDeviceFile;

// The answers of the level-meter codes.
constexpr ULONG kLevelInfoBytes = 256;      // 32 input peaks, then 32 output peaks
constexpr ULONG kPanelSnapshotBytes = 64;
constexpr ULONG kLevelInfoExBytes = kLevelInfoBytes + kPanelSnapshotBytes;
constexpr ULONG kPeakLevelBytes = 64;       // the top byte of each peak

// Where a code's request travels.
enum class RkTransport : UCHAR {
    None,  // no request data
    In,    // in the system buffer (the caller's input), answered over it
    Out,   // in the caller's output buffer, read there through a probed, fault-guarded copy
};

// The check on the output length (the input length is never looked at).
enum class RkLengthRule : UCHAR {
    None,
    OutputBuffer,  // an output buffer: a non-null address and a non-zero length
    Exact,         // exactly `length` bytes
    AtLeast,       // at least `length` bytes
    NonZero,       // any length above 0
};

// The status of a failed check: (a) STATUS_INVALID_PARAMETER, (b)
// STATUS_INVALID_PARAMETER_3, (c) success with no answer and no effect.
enum class RkFailure : UCHAR { A, B, C };

// The open file a code needs.
enum class RkFileNeed : UCHAR {
    None,
    KeFile,         // any file kind
    GenericKeFile,  // a plain (shared-memory) file
    ClientFile,     // a client stream file that the device lists
};

// One request as the handler sees it. The system buffer holds the caller's
// input, zeros up to the larger of the two lengths, and for the out
// transport the copy of the caller's record; the answer is written there.
struct ControlRequest {
    RKKernelDevice* device;
    PIRP irp;
    PIO_STACK_LOCATION stack;
    const struct ControlRow* row;
    KeDispatchLock* lock;      // the dispatch guard; a handler may release it early
    UCHAR* buffer;             // system buffer, at least outputLength bytes
    ULONG outputLength;
    KeFile* file;              // set when the row needs a KeFile
    RKDeviceFile* clientFile;  // set when the row needs a client file
    ULONG_PTR answer;          // bytes answered, at most outputLength
};

using ControlHandler = NTSTATUS (*)(ControlRequest& request);

struct ControlRow {
    ULONG code;
    const char* name;
    RkTransport transport;
    RkLengthRule lengthRule;
    ULONG length;
    RkFailure failure;
    RkFileNeed file;
    // Out transport: the handler may change the record, which is then
    // copied back into the caller's buffer (probed for writing, guarded).
    bool updatesRecord;
    ControlHandler handler;
    // The routine the row runs, named in the log line while it is not
    // available in this build.
    const char* work;
};

// The row of a listed code, or null (codes above RKIOCTL_LAST, codes in the
// range that are not listed, and codes that are not a multiple of 4).
const ControlRow* findControlRow(ULONG code);

// Handlers of the control codes, called by the dispatcher under the dispatch
// mutex once the row's checks and transport passed. Each sets
// `request.answer` and returns the request's status.
#pragma once

#include "driver/frame/control_codes.h"

namespace control_handlers {

// The row's routine is not in this build: STATUS_NOT_IMPLEMENTED and a log line.
NTSTATUS notAvailable(ControlRequest& request);

NTSTATUS vendorOrClassRequest(ControlRequest& request);
NTSTATUS genericRequest(ControlRequest& request);
NTSTATUS queuePositionDpc(ControlRequest& request);
NTSTATUS readInterruptIn(ControlRequest& request);
NTSTATUS getNotification(ControlRequest& request);
NTSTATUS getInterfaceVersion(ControlRequest& request);
NTSTATUS enterFirmwareUpdate(ControlRequest& request);
NTSTATUS getDriverVersion(ControlRequest& request);
NTSTATUS invalidateDeviceRelations(ControlRequest& request);
NTSTATUS registerBufferSwitch(ControlRequest& request);
NTSTATUS registerStatusNotification(ControlRequest& request);
NTSTATUS attachClientBuffer(ControlRequest& request);
NTSTATUS setClientId(ControlRequest& request);
NTSTATUS countSameClientId(ControlRequest& request);
NTSTATUS clientCount(ControlRequest& request);
NTSTATUS peakLevels(ControlRequest& request);
NTSTATUS levelInfoAttach(ControlRequest& request);
// A file detaches only the attachments it made.
NTSTATUS levelInfoDetach(ControlRequest& request);
NTSTATUS levelInfo(ControlRequest& request);
NTSTATUS levelInfoEx(ControlRequest& request);
// RKIOCTL_SET_STREAM_FORMAT: the device applies the 24-byte format, which it
// may update in the caller's record; no answer.
NTSTATUS setStreamFormat(ControlRequest& request);
NTSTATUS manufacturerString(ControlRequest& request);
NTSTATUS productString(ControlRequest& request);
NTSTATUS deviceDescription(ControlRequest& request);
NTSTATUS streamSettings(ControlRequest& request);
NTSTATUS cyclePort(ControlRequest& request);
NTSTATUS deviceIds(ControlRequest& request);
NTSTATUS highSpeed(ControlRequest& request);
NTSTATUS enterFirmwareUpdateReconfigure(ControlRequest& request);
// RKIOCTL_SET_MIXER_LAYOUT: the device applies the record, which goes back
// with its result word; no answer.
NTSTATUS setMixerLayout(ControlRequest& request);
NTSTATUS getMixerLayout(ControlRequest& request);
NTSTATUS extraLatency(ControlRequest& request);
// The generic commands: the whole record on success, nothing on failure.
// The per-file form runs on the handle's client file, STATUS_NO_SUCH_FILE
// without one.
NTSTATUS eluCommand(ControlRequest& request);
NTSTATUS eluFileCommand(ControlRequest& request);

// The answer of the string codes: clears `length` bytes, copies
// min(length, text length + 1) bytes of `text` and terminates the copy in its
// last byte; returns the bytes answered. A shorter buffer gets the text cut
// to one byte less than the buffer.
ULONG answerDeviceText(UCHAR* buffer, ULONG length, const char* text);

}  // namespace control_handlers

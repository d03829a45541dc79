/*
 * Binds each control code the driver answers to one constant row, and finds the row for a given
 * code. A row carries the code and its name as text, a transport, a length rule with its byte
 * count, a failure kind, a file need, an update flag, the handler function and a short text naming
 * what stands behind that handler. The lookup runs no handler and checks no length or file; it
 * hands back the row, and applying those columns is left to whoever asked. Nothing here changes at
 * run time, so lookups share no mutable state and need no lock or order of calls.
 */
#include "driver/frame/control_codes.h"

#include "common/descriptor_snapshot.h"
#include "common/device_descriptor_record.h"
#include "common/device_settings.h"
#include "common/mixer_control_layout.h"
#include "driver/frame/control_handlers.h"

namespace {

using T = RkTransport;
using L = RkLengthRule;
using F = RkFailure;
using N = RkFileNeed;
namespace h = control_handlers;

// Names the true value of the flag column, so that the two rows that set it,
// RKIOCTL_SET_STREAM_FORMAT and RKIOCTL_SET_MIXER_LAYOUT, stand out among the plain false entries.
// The columns are matched by position, so a value put in the wrong place can change a row's
// meaning. Byte counts written with sizeof follow their structure when it changes, while literal
// counts such as 4, 1376 and 4100 must be edited by hand. Rows whose length rule is None,
// OutputBuffer or NonZero carry 0 there. Adding or removing a row also means changing the 41 in
// the assertion below the table, or the build stops.
constexpr bool kUpdates = true;

// clang-format off
const ControlRow kRows[] = {
    {RKIOCTL_GET_MANUFACTURER_STRING, "RKIOCTL_GET_MANUFACTURER_STRING", T::None, L::OutputBuffer, 0, F::B, N::None, false, h::manufacturerString, "the device's string slots"},
    {RKIOCTL_GET_PRODUCT_STRING, "RKIOCTL_GET_PRODUCT_STRING", T::None, L::OutputBuffer, 0, F::B, N::None, false, h::productString, "the device's string slots"},
    {RKIOCTL_STD_VENDOR_REQUEST, "RKIOCTL_STD_VENDOR_REQUEST", T::In, L::AtLeast, sizeof(VENDOR_OR_CLASS_REQUEST), F::B, N::None, false, h::vendorOrClassRequest, "deviceRequest"},
    {RKIOCTL_GET_DEVICE_DESCRIPTION, "RKIOCTL_GET_DEVICE_DESCRIPTION", T::None, L::Exact, sizeof(DescriptorSnapshot), F::B, N::None, false, h::deviceDescription, "RKDevice::fillDescriptorSnapshot"},
    {RKIOCTL_GENERIC_REQUEST, "RKIOCTL_GENERIC_REQUEST", T::Out, L::Exact, sizeof(LuIOCTL), F::C, N::GenericKeFile, false, h::genericRequest, "RKKernelDevice::onGenericRequest"},
    {RKIOCTL_GET_STREAM_FORMAT, "RKIOCTL_GET_STREAM_FORMAT", T::None, L::Exact, sizeof(DeviceSettings), F::B, N::None, false, h::streamSettings, "RKDevice::getSettings"},
    {RKIOCTL_QUEUE_POSITION_DPC, "RKIOCTL_QUEUE_POSITION_DPC", T::None, L::None, 0, F::A, N::None, false, h::queuePositionDpc, "RKKernelDevice::onPositionDpc"},
    {RKIOCTL_CYCLE_PORT, "RKIOCTL_CYCLE_PORT", T::None, L::None, 0, F::A, N::None, false, h::cyclePort, "RKKernelDevice::cyclePort"},
    {RKIOCTL_SET_STREAM_FORMAT, "RKIOCTL_SET_STREAM_FORMAT", T::Out, L::Exact, sizeof(StreamFormat), F::C, N::None, kUpdates, h::setStreamFormat, "RKDevice::setCurrentConfig"},
    {RKIOCTL_READ_MIXER_DATA, "RKIOCTL_READ_MIXER_DATA", T::None, L::Exact, 1376, F::A, N::None, false, h::notAvailable, "RKDevice::km2xxMixerEff_READ"},
    {RKIOCTL_WRITE_MIXER_DATA, "RKIOCTL_WRITE_MIXER_DATA", T::In, L::Exact, 1376, F::A, N::None, false, h::notAvailable, "RKDevice::km2xxMixerEff_WRITE"},
    {RKIOCTL_ATTACH_CLIENT_BUFFER, "RKIOCTL_ATTACH_CLIENT_BUFFER", T::Out, L::Exact, sizeof(CLIENT_ATTACH_REQUEST), F::A, N::ClientFile, false, h::attachClientBuffer, "RKDeviceFile::attachClientBuffer"},
    {RKIOCTL_GET_NOTIFICATION, "RKIOCTL_GET_NOTIFICATION", T::None, L::Exact, sizeof(RK_NOTIFICATION_ANSWER), F::A, N::KeFile, false, h::getNotification, "KeFile::readNotification"},
    {RKIOCTL_GET_INTERFACE_VERSION, "RKIOCTL_GET_INTERFACE_VERSION", T::None, L::Exact, 4, F::C, N::None, false, h::getInterfaceVersion, "RK_INTERFACE_VERSION"},
    {RKIOCTL_SET_MIXER_LAYOUT, "RKIOCTL_SET_MIXER_LAYOUT", T::Out, L::Exact, sizeof(MixerControlLayout), F::C, N::None, kUpdates, h::setMixerLayout, "RKDevice::setMixerLayout"},
    {RKIOCTL_GET_MIXER_LAYOUT, "RKIOCTL_GET_MIXER_LAYOUT", T::None, L::Exact, sizeof(MixerControlLayout), F::C, N::None, false, h::getMixerLayout, "RKDevice::getMixerLayout"},
    {RKIOCTL_GET_EXTRA_LATENCY, "RKIOCTL_GET_EXTRA_LATENCY", T::None, L::Exact, 4, F::C, N::None, false, h::extraLatency, "RKDevice::getExtraLatency"},
    {RKIOCTL_ENTER_FIRMWARE_UPDATE, "RKIOCTL_ENTER_FIRMWARE_UPDATE", T::None, L::None, 0, F::A, N::None, false, h::enterFirmwareUpdate, "the firmware-update entry"},
    {RKIOCTL_GET_DEVICE_IDS, "RKIOCTL_GET_DEVICE_IDS", T::None, L::Exact, sizeof(DeviceDescriptorRecord), F::C, N::None, false, h::deviceIds, "RKDevice::mDeviceDescriptor"},
    {RKIOCTL_GET_HIGH_SPEED, "RKIOCTL_GET_HIGH_SPEED", T::None, L::Exact, 4, F::C, N::None, false, h::highSpeed, "RKDevice::isHighSpeed"},
    {RKIOCTL_ENTER_FIRMWARE_UPDATE_RECONFIGURE, "RKIOCTL_ENTER_FIRMWARE_UPDATE_RECONFIGURE", T::None, L::None, 0, F::A, N::None, false, h::enterFirmwareUpdateReconfigure, "configureDevice"},
    {RKIOCTL_GET_DRIVER_VERSION, "RKIOCTL_GET_DRIVER_VERSION", T::None, L::Exact, 4, F::C, N::None, false, h::getDriverVersion, "RK_DRIVER_VERSION"},
    {RKIOCTL_SET_CLIENT_ID, "RKIOCTL_SET_CLIENT_ID", T::Out, L::Exact, 4, F::A, N::ClientFile, false, h::setClientId, "the client file's client id"},
    {RKIOCTL_COUNT_SAME_CLIENT_ID, "RKIOCTL_COUNT_SAME_CLIENT_ID", T::None, L::Exact, 4, F::A, N::None, false, h::countSameClientId, "RKDevice::countSameClientId"},
    {RKIOCTL_GET_CLIENT_COUNT, "RKIOCTL_GET_CLIENT_COUNT", T::None, L::Exact, 4, F::A, N::None, false, h::clientCount, "RKDevice::clientFileCount"},
    {RKIOCTL_READ_INTERRUPT_IN, "RKIOCTL_READ_INTERRUPT_IN", T::None, L::Exact, sizeof(RK_INTERRUPT_STATUS_ANSWER), F::A, N::None, false, h::readInterruptIn, "RKDevice::readInterruptStatusByte"},
    {RKIOCTL_QV_SEND_CONTROL, "RKIOCTL_QV_SEND_CONTROL", T::Out, L::NonZero, 0, F::A, N::None, false, h::notAvailable, "QV::queueControlBytes"},
    {RKIOCTL_SET_OMBRINO_PARAMETERS, "RKIOCTL_SET_OMBRINO_PARAMETERS", T::Out, L::NonZero, 0, F::A, N::None, false, h::notAvailable, "QV::writeOmbrinoParameters"},
    {RKIOCTL_GET_OMBRINO_PARAMETERS, "RKIOCTL_GET_OMBRINO_PARAMETERS", T::None, L::NonZero, 0, F::A, N::None, false, h::notAvailable, "QV::readOmbrinoParameters"},
    {RKIOCTL_GET_PEAK_LEVELS, "RKIOCTL_GET_PEAK_LEVELS", T::None, L::Exact, kPeakLevelBytes, F::A, N::None, false, h::peakLevels, "RKDevice::readPeakLevels"},
    {RKIOCTL_ELU_COMMAND, "RKIOCTL_ELU_COMMAND", T::In, L::Exact, sizeof(ELU_COMMAND), F::C, N::None, false, h::eluCommand, "RKDevice::onEluCommand"},
    {RKIOCTL_ELU_FILE_COMMAND, "RKIOCTL_ELU_FILE_COMMAND", T::In, L::Exact, sizeof(ELU_COMMAND), F::C, N::None, false, h::eluFileCommand, "RKDevice::onEluFileCommand"},
    {RKIOCTL_IoInvalidateDeviceRelations, "RKIOCTL_IoInvalidateDeviceRelations", T::None, L::None, 0, F::A, N::None, false, h::invalidateDeviceRelations, "IoInvalidateDeviceRelations"},
    {RKIOCTL_REGISTER_APC_BS, "RKIOCTL_REGISTER_APC_BS", T::Out, L::Exact, sizeof(REGISTER_APC_REQUEST), F::A, N::KeFile, false, h::registerBufferSwitch, "KeFile::registerAPC_BS"},
    {RKIOCTL_REGISTER_APC_Notify, "RKIOCTL_REGISTER_APC_Notify", T::Out, L::Exact, sizeof(REGISTER_APC_REQUEST), F::A, N::KeFile, false, h::registerStatusNotification, "KeFile::registerAPC_Notify"},
    {RKIOCTL_LEVELINFO_ATTACH, "RKIOCTL_LEVELINFO_ATTACH", T::None, L::None, 0, F::C, N::KeFile, false, h::levelInfoAttach, "RKDevice::onLevelinfoExAttach"},
    {RKIOCTL_LEVELINFO_DETACH, "RKIOCTL_LEVELINFO_DETACH", T::None, L::None, 0, F::C, N::KeFile, false, h::levelInfoDetach, "RKDevice::onLevelinfoExDetach"},
    {RKIOCTL_GET_LEVELINFO, "RKIOCTL_GET_LEVELINFO", T::None, L::Exact, kLevelInfoBytes, F::A, N::None, false, h::levelInfo, "RKDevice::readLevelInfo"},
    {RKIOCTL_GET_LEVELINFO_EX, "RKIOCTL_GET_LEVELINFO_EX", T::None, L::Exact, kLevelInfoExBytes, F::A, N::None, false, h::levelInfoEx, "RKDevice::readLevelInfo and RKDevice::readPanelSnapshot"},
    {RKIOCTL_WRITE_USER_FLASH, "RKIOCTL_WRITE_USER_FLASH", T::Out, L::Exact, 4100, F::A, N::None, false, h::notAvailable, "RKDevice::writeUC3UserFlash"},
    {RKIOCTL_READ_USER_FLASH, "RKIOCTL_READ_USER_FLASH", T::Out, L::Exact, 4100, F::A, N::None, false, h::notAvailable, "RKDevice::readUC3UserFlash"},
};
// clang-format on

static_assert(sizeof kRows / sizeof kRows[0] == 41);

}  // namespace

// The result points into the constant table itself, so it stays valid as long as the driver is
// loaded and must not be freed. A null result is the normal answer for an unknown code, and the
// caller has to test for it before using the row.
const ControlRow* findControlRow(ULONG code) {
    // Codes above the last one are turned away without walking the table; the last code itself
    // passes. A new code with a higher value therefore needs RKIOCTL_LAST raised as well, or its
    // row could never be found. ULONG is unsigned, so there is no negative range to test.
    if (code > RKIOCTL_LAST) return nullptr;
    // Compares row by row, so the table needs no sorting and may have gaps between its codes.
    // RKIOCTL_GET_MANUFACTURER_STRING matches at the first comparison, RKIOCTL_READ_USER_FLASH at
    // the forty-first. If a code were listed twice, the earlier row would win. The loop variable
    // has to stay a reference: with a copy, the address returned would be that of a local that is
    // gone after the return.
    for (const ControlRow& row : kRows)
        if (row.code == code) return &row;
    // Reached by codes within the range that have no row. A code bound to h::notAvailable does not
    // end here: it has a row like the others, so the caller can tell it from an unknown code.
    return nullptr;
}

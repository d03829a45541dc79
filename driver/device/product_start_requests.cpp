/*
 * Sends the control requests that certain products need for a stream start, and holds the small
 * conversions for their data. sendProductStartRequests either sends the registry-backed volumes,
 * for a device with the stored-volumes trait, or walks the first table row that matches. The
 * Fieldbox maps take their own path: registry value, channel-dependent fill, then two vendor
 * requests for each direction that has an interface. These sequences do not look at the request
 * statuses, so a failed request does not hold back the next one.
 */
#include "driver/device/product_start_requests.h"

#include "common/rk_device_id.h"
#include "driver/descriptors/usb_interface.h"
#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_registry.h"
#include "driver/frame/kernel_device.h"

namespace {

// One class SET_CUR to interface 0 with `length` zero bytes.
struct ZeroRequest {
    USHORT value;
    USHORT index;
    // At most 4, the size of the zero buffer in sendProductStartRequests.
    UCHAR length;
};

struct ProductStartRequests {
    ProductKey product;
    ZeroRequest requests[2];
    // How many of `requests` are sent; in a row with one request the second entry is only zero
    // filling.
    int count;
};

constexpr ProductStartRequests kProductStartRequests[] = {
    {PROD_V12_RANGE, {{0x02FF, 0x0200, 4}}, 1},
    {PROD_V01_P01, {{0x02FF, 0x0200, 4}}, 1},
    {PROD_V34_P01, {{0x0A00, 0x0900, 1}}, 1},
    {PROD_V09_P01, {{0x0201, 0x0900, 4}, {0x0202, 0x0900, 4}}, 2},
};

struct TesselValue {
    const WCHAR* name;
    USHORT defaultValue;
    int16_t low;
    int16_t high;
};
enum TesselIndex { kAdcBoost, kVolumeOutL, kVolumeOutR, kVolumeMonitor, kVolumeAdc, kTesselValueCount };
// In TesselIndex order, since the enumerators index this table. The bounds are signed: 0xE3A0 is
// -7264 and 0xFFF0 is -16, so the output default 0xFFC0 (-64) lies between them.
constexpr TesselValue kTesselValues[kTesselValueCount] = {
    {u"ADC_BOOST", 0, INT16_MIN, INT16_MAX},
    {u"VOLUME_OUT_L", 0xFFC0, static_cast<int16_t>(0xE3A0), static_cast<int16_t>(0xFFF0)},
    {u"VOLUME_OUT_R", 0xFFC0, static_cast<int16_t>(0xE3A0), static_cast<int16_t>(0xFFF0)},
    {u"VOLUME_MONITOR", 0x2280, INT16_MIN, 0x2FD0},
    {u"VOLUME_ADC", 0, INT16_MIN, 0x17D0},
};

struct TesselRequest {
    USHORT value;
    USHORT index;
    int source;  // a TesselIndex, or -1 for a zero (mute off)
    UCHAR length;
};
constexpr TesselRequest kTesselRequests[] = {
    {0x0201, 0x0900, kVolumeOutL, 2},    {0x0202, 0x0900, kVolumeOutR, 2}, {0x0100, 0x0900, -1, 1},
    {0x0200, 0x0A00, kVolumeAdc, 2},     {0x0100, 0x0A00, -1, 1},          {0x0700, 0x0A00, kAdcBoost, 1},
    {0x0200, 0x0D00, kVolumeMonitor, 2}, {0x0100, 0x0D00, -1, 1},
};

constexpr int kFieldboxRetries = 2;
constexpr UCHAR kFieldboxBitDepthRequest = 0;
constexpr UCHAR kFieldboxChannelMapRequest = 1;

struct ClockCode {
    uint32_t rate;
    UCHAR code;
};
constexpr ClockCode kClockCodes[] = {{32000, 194}, {44100, 193}, {48000, 192}};

// Compares as signed 16-bit: a stored 0x0010 is 16, above the output limit of -16, and becomes
// 0xFFF0.
int16_t clamped(USHORT stored, const TesselValue& bounds) {
    const auto value = static_cast<int16_t>(stored);
    return value < bounds.low ? bounds.low : value > bounds.high ? bounds.high : value;
}

void sendTesselSettings(RKDevice& device) {
    DbgPrint("Tessel Settings\n");
    USHORT values[kTesselValueCount];
    for (int i = 0; i < kTesselValueCount; ++i) {
        const TesselValue& v = kTesselValues[i];
        // Only the low 16 bits of the registry value count, and they are cut out before the clamp:
        // 0x1FFC0 is taken as 0xFFC0.
        const auto stored = static_cast<USHORT>(registryGetLong(kParametersKeyPath, v.name, v.defaultValue));
        values[i] = static_cast<USHORT>(clamped(stored, v));
    }
    DbgPrint("ADC_BOOST:%X VOLUME_OUT_L:0x%X VOLUME_OUT_R:0x%X VOLUME_ADC:0x%X VOLUME_MONITOR:0x%X\n",
             values[kAdcBoost], values[kVolumeOutL], values[kVolumeOutR], values[kVolumeAdc],
             values[kVolumeMonitor]);
    for (const TesselRequest& r : kTesselRequests) {
        const USHORT value = r.source < 0 ? 0 : values[r.source];
        // Low byte first, as USB sends multi-byte values: 0xFFC0 goes out as C0 FF. A request of
        // length 1 sends only the low byte.
        UCHAR data[2] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8)};
        classSetCur(device, r.value, r.index, data, r.length);
    }
}

struct FieldboxDirection {
    const WCHAR* valueName;
    const char* readLog;
    const char* writeLog;
    // Takes the place of a map of all ones, which is also what a missing registry value reads as.
    uint32_t allOnes;
    uint8_t fill;
};
constexpr FieldboxDirection kFieldboxIn = {u"FIELDBOX_CHANNEL_MAP_IN", "ReadRegistry Fieldbox ChannelMapIn:%08X\n",
                                           "Write Fieldbox ChannelMapIn:%08X length:%d bytes\n", 0x80808083, 0x80};
constexpr FieldboxDirection kFieldboxOut = {u"FIELDBOX_CHANNEL_MAP_OUT", "ReadRegistry Fieldbox ChannelMapOut:%08X\n",
                                            "Write Fieldbox ChannelMapOut:%08X length:%d bytes\n", 3, 0};

// `length` is this call's own copy, so a count written back through the pointer does not reach the
// caller.
NTSTATUS vendorToInterface(RKDevice& device, UCHAR request, USHORT value, USHORT index, UCHAR* data, ULONG length) {
    return deviceRequest(device.m_cKernelDevice, kRequestHostToDevice, kRequestTypeVendor, kRecipientInterface,
                         request, value, index, data, &length, false, kFieldboxRetries, false);
}

void writeFieldboxMap(RKDevice& device, const USBInterface& interface, uint32_t stored, uint32_t channels,
                      uint32_t bits, const FieldboxDirection& direction) {
    const USHORT number = interface.number();
    vendorToInterface(device, kFieldboxBitDepthRequest, static_cast<USHORT>(bits), number, nullptr, 0);
    const uint32_t map = fieldboxMapFor(stored, channels, direction.allOnes, direction.fill);
    // At 16 bits all four bytes of the map go out; at any other depth the top byte is left off.
    const ULONG length = bits == 16 ? 4 : 3;
    DbgPrint(direction.writeLog, map, length);
    UCHAR bytes[4] = {static_cast<UCHAR>(map), static_cast<UCHAR>(map >> 8), static_cast<UCHAR>(map >> 16),
                      static_cast<UCHAR>(map >> 24)};
    vendorToInterface(device, kFieldboxChannelMapRequest, 0, number, bytes, length);
}

}  // namespace

NTSTATUS classSetCur(RKDevice& device, USHORT value, USHORT index, UCHAR* data, ULONG length) {
    return deviceRequest(device.m_cKernelDevice, kRequestHostToDevice, kRequestTypeClass, kRecipientInterface,
                         kAudioSetCur, value, index, data, &length, false, kDefaultRequestRetries, false);
}

UCHAR clockCodeForRate(uint32_t rate) {
    for (const ClockCode& c : kClockCodes)
        if (c.rate == rate) return c.code;
    return 0;
}

// Each byte stays only when the channel count reaches its threshold. With 4 channels and fill
// 0x80, a stored 0x03020100 keeps bytes 0 and 1 and becomes 0x80800100; with 0 channels all four
// bytes are fill.
uint32_t fieldboxMapFor(uint32_t stored, uint32_t channels, uint32_t allOnes, uint8_t fill) {
    static constexpr uint32_t kChannelsBelow[4] = {2, 4, 6, 8};  // byte 0, 1, 2, 3
    uint32_t map = stored == 0xFFFFFFFF ? allOnes : stored;
    for (int byte = 0; byte < 4; ++byte) {
        if (channels >= kChannelsBelow[byte]) continue;
        map = (map & ~(0xFFu << (8 * byte))) | (static_cast<uint32_t>(fill) << (8 * byte));
    }
    return map;
}

void sendProductStartRequests(RKDevice& device) {
    const RKDeviceId id = device.deviceId();
    // The trait decides first: such a device does not reach the table, even if it had a row there.
    if (device.hasTrait(ProductTrait::StoredVolumesAtStart)) {
        sendTesselSettings(device);
        return;
    }
    for (const ProductStartRequests& row : kProductStartRequests) {
        if (!id.is(row.product)) continue;
        for (int i = 0; i < row.count; ++i) {
            // Zeroed anew for each request, so nothing left in the buffer by one can travel with
            // the next.
            UCHAR zeros[4] = {};
            classSetCur(device, row.requests[i].value, row.requests[i].index, zeros, row.requests[i].length);
        }
        return;
    }
}

void writeFieldboxChannelMaps(RKDevice& device) {
    const StreamFormat& f = device.getStreamFormat();
    DbgPrint("Fieldbox: config:%d freq:%d in:%d/%d out:%d/%d\n", f.uConfiguration, f.Frequency, f.InChannels,
             f.InResolution, f.OutChannels, f.OutResolution);
    // The default is all ones, which fieldboxMapFor turns into the direction's own map.
    const uint32_t mapIn = registryGetLong(gServiceKeyPath, kFieldboxIn.valueName, 0xFFFFFFFF);
    DbgPrint(kFieldboxIn.readLog, mapIn);
    const uint32_t mapOut = registryGetLong(gServiceKeyPath, kFieldboxOut.valueName, 0xFFFFFFFF);
    DbgPrint(kFieldboxOut.readLog, mapOut);
    if (device.m_pcInInterface)
        writeFieldboxMap(device, *device.m_pcInInterface, mapIn, f.InChannels, f.InResolution, kFieldboxIn);
    if (device.m_pcOutInterface)
        writeFieldboxMap(device, *device.m_pcOutInterface, mapOut, f.OutChannels, f.OutResolution, kFieldboxOut);
}

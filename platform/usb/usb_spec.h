// Standard USB descriptor records and request codes (USB 2.0 chapter 9) and
// the audio and MIDI class codes, as packed byte layouts.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

// Lays out USB descriptors and the setup packet byte for byte, so raw bytes from a device can be
// read through a cast pointer, and names the codes that go into them. Packing covers just the
// structures, and the size checks stop a build in which a layout has drifted. Fields wider than a
// byte are little-endian on the wire and are declared as plain integers, so the host must be
// little-endian too.
struct USB_DEVICE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);

struct USB_CONFIGURATION_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // Covers the configuration descriptor and the descriptors that follow it; selectConfiguration
    // uses it as the number of bytes to copy.
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
};
// Without packing, the 16-bit field would round the size up to 10.
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

struct USB_INTERFACE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    // Several descriptors can share an interface number and differ here, so a lookup needs both
    // values.
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

struct USB_ENDPOINT_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
// Natural alignment would give 8; findInterface relies on 7 as the smallest endpoint descriptor it
// accepts.
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

struct USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bFirstInterface;
    uint8_t bInterfaceCount;
    uint8_t bFunctionClass;
    uint8_t bFunctionSubClass;
    uint8_t bFunctionProtocol;
    uint8_t iFunction;
};
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);

struct USB_STRING_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    // Stands for a variable number of UTF-16 units without a terminator. The count is (bLength -
    // 2) / 2, so a bLength of 10 means 4 units.
    char16_t bString[1];
};

// The two bytes that begin the descriptors above, enough to tell the type and step to the next one
// by bLength.
struct USB_COMMON_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
};

// The setup packet of a control transfer.
struct USB_SETUP_PACKET {
    // One direction, one type and one recipient value combined with OR; a standard read from the
    // device is 0x80.
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};
static_assert(sizeof(USB_SETUP_PACKET) == 8);

#pragma pack(pop)

// Descriptor types.
constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr uint8_t USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr uint8_t USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE = 0x06;
constexpr uint8_t USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE = 0x0B;
constexpr uint8_t USB_HID_DESCRIPTOR_TYPE = 0x21;
// The class type bit 0x20 combined with the interface type 0x04; the endpoint form below follows
// as 0x20 | 0x05.
constexpr uint8_t USB_CS_INTERFACE_DESCRIPTOR_TYPE = 0x24;
constexpr uint8_t USB_CS_ENDPOINT_DESCRIPTOR_TYPE = 0x25;

// Standard requests.
constexpr uint8_t USB_REQUEST_GET_STATUS = 0x00;
constexpr uint8_t USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr uint8_t USB_REQUEST_SET_FEATURE = 0x03;
constexpr uint8_t USB_REQUEST_SET_ADDRESS = 0x05;
constexpr uint8_t USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr uint8_t USB_REQUEST_SET_DESCRIPTOR = 0x07;
constexpr uint8_t USB_REQUEST_GET_CONFIGURATION = 0x08;
constexpr uint8_t USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr uint8_t USB_REQUEST_GET_INTERFACE = 0x0A;
constexpr uint8_t USB_REQUEST_SET_INTERFACE = 0x0B;

// bmRequestType fields.
constexpr uint8_t USB_DIR_OUT = 0x00;
constexpr uint8_t USB_DIR_IN = 0x80;
constexpr uint8_t USB_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_TYPE_CLASS = 0x20;
constexpr uint8_t USB_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_RECIP_DEVICE = 0x00;
constexpr uint8_t USB_RECIP_INTERFACE = 0x01;
constexpr uint8_t USB_RECIP_ENDPOINT = 0x02;
constexpr uint8_t USB_RECIP_OTHER = 0x03;

// Zero is a real selector here, and its meaning depends on the request being addressed to an
// endpoint.
constexpr uint16_t USB_FEATURE_ENDPOINT_STALL = 0x0000;

// Endpoint attributes.
constexpr uint8_t USB_ENDPOINT_DIRECTION_MASK = 0x80;
// Must be applied before comparing types, since isochronous endpoints use higher bits too: 0x0D &
// 0x03 is 0x01, isochronous.
constexpr uint8_t USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr uint8_t USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr uint8_t USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr uint8_t USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr uint8_t USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
// The synchronization values are already in position, so compare the masked byte without shifting:
// 0x0D & 0x0C is 0x0C.
constexpr uint8_t USB_ENDPOINT_SYNC_MASK = 0x0C;
constexpr uint8_t USB_ENDPOINT_SYNC_ASYNC = 0x04;
constexpr uint8_t USB_ENDPOINT_SYNC_ADAPTIVE = 0x08;
constexpr uint8_t USB_ENDPOINT_SYNC_SYNC = 0x0C;
constexpr uint8_t USB_ENDPOINT_USAGE_MASK = 0x30;
constexpr uint8_t USB_ENDPOINT_USAGE_FEEDBACK = 0x10;

// Interface classes.
constexpr uint8_t USB_CLASS_AUDIO = 0x01;
constexpr uint8_t USB_CLASS_HID = 0x03;
constexpr uint8_t USB_CLASS_VENDOR = 0xFF;
constexpr uint8_t USB_SUBCLASS_AUDIOCONTROL = 0x01;
constexpr uint8_t USB_SUBCLASS_AUDIOSTREAMING = 0x02;
constexpr uint8_t USB_SUBCLASS_MIDISTREAMING = 0x03;
constexpr uint8_t USB_PROTOCOL_UAC1 = 0x00;
constexpr uint8_t USB_PROTOCOL_UAC2 = 0x20;

// Audio class-specific interface descriptor subtypes (AudioControl).
constexpr uint8_t UAC_HEADER = 0x01;
constexpr uint8_t UAC_INPUT_TERMINAL = 0x02;
constexpr uint8_t UAC_OUTPUT_TERMINAL = 0x03;
constexpr uint8_t UAC_MIXER_UNIT = 0x04;
constexpr uint8_t UAC_SELECTOR_UNIT = 0x05;
constexpr uint8_t UAC_FEATURE_UNIT = 0x06;
constexpr uint8_t UAC2_CLOCK_SOURCE = 0x0A;
constexpr uint8_t UAC2_CLOCK_SELECTOR = 0x0B;
constexpr uint8_t UAC2_CLOCK_MULTIPLIER = 0x0C;
// AudioStreaming.
constexpr uint8_t UAC_AS_GENERAL = 0x01;
// Subtype numbers repeat between subclasses: 0x02 is an input terminal under AudioControl but a
// format type here, so check the interface subclass first.
constexpr uint8_t UAC_FORMAT_TYPE = 0x02;
constexpr uint8_t UAC_FORMAT_TYPE_I = 0x01;
constexpr uint8_t UAC_EP_GENERAL = 0x01;
// MIDIStreaming.
constexpr uint8_t USB_MS_HEADER = 0x01;
constexpr uint8_t USB_MS_MIDI_IN_JACK = 0x02;
constexpr uint8_t USB_MS_MIDI_OUT_JACK = 0x03;
constexpr uint8_t USB_MS_GENERAL = 0x01;

// Audio class requests.
constexpr uint8_t UAC_SET_CUR = 0x01;
// The read codes have the top bit set, so this one is UAC_SET_CUR | 0x80.
constexpr uint8_t UAC_GET_CUR = 0x81;
constexpr uint8_t UAC_GET_MIN = 0x82;
constexpr uint8_t UAC_GET_MAX = 0x83;
constexpr uint8_t UAC_GET_RES = 0x84;
// Serves for both reading and writing; the direction bit of bmRequestType tells them apart.
constexpr uint8_t UAC2_CUR = 0x01;
constexpr uint8_t UAC2_RANGE = 0x02;
// A control selector travels in the high byte of wValue, so this one is sent as 0x0100.
constexpr uint8_t UAC_EP_SAMPLING_FREQ_CONTROL = 0x01;
constexpr uint8_t UAC2_CS_SAM_FREQ_CONTROL = 0x01;

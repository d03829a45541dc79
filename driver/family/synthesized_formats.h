// Synthesized format descriptors: many supported devices have vendor-specific
// streaming interfaces, or audio-streaming alternates without usable Format
// Type I descriptors (USB Audio 2.0 devices among them). This fix-up marks
// the right interfaces and alternates as audio streaming, clears the
// alternates that must not be chosen and adds USB Audio 1.0 Format Type I
// descriptors from a per-product table, so that the generic format search
// (USBInterface::findAlternateForFormat) works on the fixed-up model alone.
//
// Called by descriptor intake (RKDevice::addConfigurationDescriptor) after
// each configuration descriptor is parsed, over every configuration parsed so
// far, at PASSIVE_LEVEL under the dispatch mutex. It changes the driver's
// in-memory tree only, never the device; a missing configuration, interface,
// alternate or descriptor slot skips the step that needs it.
#pragma once

#include <cstdint>

#include "common/device_specific.h"
#include "common/rk_device_id.h"
#include "driver/frame/ke_ref.h"

class USBInterface;

namespace USB {

// Applies the first matching step of the product table to the configuration
// list (of USBConfiguration objects).
void buildDummyDescriptor(const KeRefList& configurations, const DeviceSpecific& devSpec);

// Marks that alternate setting of the interface, gives its descriptor 0 the
// format (channels, bits) with the rate flags (USBAudioStreaming::RateFlag)
// and, unless any second value is -1, its descriptor 1 (added when missing)
// the second format.
void setDummyFormats(USBInterface* interface, uint8_t alternate, int channels, int bits, int rates,
                     int secondChannels, int secondBits, int secondRates);

}  // namespace USB

// The products whose streaming interfaces are class-marked like the
// reference 192 kHz firmware's.
bool isRqm192Compatible(const RKDeviceId& id);

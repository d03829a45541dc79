// The manufacturer and product texts a device shows: a default where the
// device left them empty, and the texts of a few devices replaced. Called by
// descriptor intake (RKDevice::onDescriptorsRead) once the strings are read,
// at PASSIVE_LEVEL under the dispatch mutex; the texts are the device
// object's 256-byte slots, written zero-terminated.
#pragma once

#include <cstddef>

#include "common/rk_device_id.h"

void applyDisplayNameOverrides(char* manufacturer, char* product, size_t capacity, const RKDeviceId& deviceId);

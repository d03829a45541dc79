// The product traits: what the catalogue's trait lists say of a device
// identity. Plain lookups, callable anywhere (driver, ASIO library, control
// panel) at any IRQL.
#pragma once

#include "common/rk_device_id.h"

// The bus-speed traits hold only for a product that runs at high speed.
bool isBulkStreamingProduct(const RKDeviceId& id, bool highSpeed);
bool isMixedIsoBulkProduct(const RKDeviceId& id, bool highSpeed);
bool isFirmwareProtocolProduct(const RKDeviceId& id);
bool isLenientInputProduct(const RKDeviceId& id);
bool allowsRequestsWhileStreamingProduct(const RKDeviceId& id);
bool isQvMidiProduct(const RKDeviceId& id);
bool isQvOnMidiInterfaceProduct(const RKDeviceId& id);

// The product requests of a stream start: the class requests that some
// products need before every stream (with the stored volumes of the two
// Tessel models), the channel maps of the Fieldbox, the clock code of a
// rate, and the class request that the others are sent with. The rows are data; each routine only walks them. PASSIVE_LEVEL under
// the dispatch mutex, streaming stopped; every request goes through
// deviceRequest.
#pragma once

#include <cstdint>

#include "platform/kernel/wdm.h"

class RKDevice;

// One class SET_CUR to an interface (wIndex: the entity in the high byte,
// the interface in the low byte) with `length` bytes, the default retries.
NTSTATUS classSetCur(RKDevice& device, USHORT value, USHORT index, UCHAR* data, ULONG length);
// The class SET_CUR requests of the device's rows, if any.
void sendProductStartRequests(RKDevice& device);
// The Fieldbox's input and output channel maps from the service key, each
// with its bit-depth request first.
void writeFieldboxChannelMaps(RKDevice& device);
// The clock code of a rate: 32000 -> 194, 44100 -> 193, 48000 -> 192; 0 for
// any other rate (no code is written).
UCHAR clockCodeForRate(uint32_t rate);

// The four bytes of a Fieldbox channel map as sent: a stored map of all ones
// becomes `allOnes`; byte 3 (2, 1, 0) becomes `fill` below 8 (6, 4, 2)
// channels.
uint32_t fieldboxMapFor(uint32_t stored, uint32_t channels, uint32_t allOnes, uint8_t fill);

// The format clean-ups of the device object, over the parsed tree; called by
// descriptor intake and its product repairs under the dispatch mutex.
#include "driver/device/format_cleanups.h"

#include "driver/descriptors/usb_audio_streaming.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/descriptors/usb_interface.h"
#include "driver/device/rk_device.h"

void forEachStreamingFormat(RKDevice& device, void (*action)(USBAudioStreaming& format, uint32_t argument),
                            uint32_t argument) {
    for (int c = 0; c < device.configurationCount(); ++c) {
        USBConfiguration* configuration = device.configurationAt(c);
        for (int i = 0; i < configuration->interfaceCount(); ++i) {
            USBInterface* interface = configuration->interfaceAt(i);
            // The direction is tested once, on the interface itself; its alternates are then
            // walked without a test of their own.
            if (!interface->isAudioStreamingIn() && !interface->isAudioStreamingOut()) continue;
            for (int a = 0; a < interface->alternateCount(); ++a) {
                USBInterface* alternate = interface->alternateAt(a);
                for (int f = 0; f < alternate->formatDescriptorCount(); ++f) action(*alternate->formatDescriptorAt(f), argument);
            }
        }
    }
}

void RKDevice::removeFormatsWithBits(uint32_t bits) {
    // The walk takes a plain function pointer, so the lambdas here can capture nothing: the value
    // to compare travels as the walk's argument.
    forEachStreamingFormat(
        *this,
        [](USBAudioStreaming& format, uint32_t b) {
            if (format.isFormatTypeI() && format.bitResolution() == b) format.clear();
        },
        bits);
}

// A listed rate is cleared alone and the descriptor keeps its others. A continuous range can't
// lose one value, so the whole descriptor is cleared when the rate lies within it, ends included:
// removing 48000 from a range of 44100 to 96000 drops the full range.
void RKDevice::removeRate(uint32_t rate) {
    forEachStreamingFormat(
        *this,
        [](USBAudioStreaming& format, uint32_t r) {
            if (!format.isFormatTypeI()) return;
            if (format.isContinuous()) {
                if (format.lowerRate() <= r && r <= format.upperRate()) format.clear();
                return;
            }
            for (uint32_t i = 0; i < format.rateCount(); ++i) {
                // Only the first match is cleared, and the loop ends before it could go on over a
                // list that was just changed.
                if (format.rateAt(i) == r) {
                    format.clearRate(i);
                    return;
                }
            }
        },
        rate);
}

void RKDevice::presentMonoAsStereo() {
    forEachStreamingFormat(
        *this,
        [](USBAudioStreaming& format, uint32_t) {
            // Only the parsed descriptor changes, so a later search by channel count meets this
            // format as a 2-channel one.
            if (format.isFormatTypeI() && format.channels() == 1) format.setChannels(2);
        },
        0);
}

void RKDevice::removeFormatsWithChannels(uint32_t channels) {
    forEachStreamingFormat(
        *this,
        [](USBAudioStreaming& format, uint32_t n) {
            if (format.isFormatTypeI() && format.channels() == n) format.clear();
        },
        channels);
}

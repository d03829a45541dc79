// The walk over every streaming format of the parsed tree that the format
// clean-ups of RKDevice (removeFormatsWithBits, removeRate,
// presentMonoAsStereo, removeFormatsWithChannels) and the product repairs
// share. Descriptor intake only, under the dispatch mutex.
#pragma once

#include <cstdint>

class RKDevice;
class USBAudioStreaming;

// Runs the action on every audio-streaming descriptor of every alternate
// setting (alternate 0 itself is not visited) of every audio-streaming input
// or output interface of every configuration.
void forEachStreamingFormat(RKDevice& device, void (*action)(USBAudioStreaming& format, uint32_t argument),
                            uint32_t argument);

#include "driver/convert/converter_sets.h"

#include "platform/kernel/wdm.h"

bool selectConverterSet(int level) {
    // The converter sets come with the sample-conversion build step.
    DbgPrint("ALERT selectConverterSet(%d) - no converter set is available in this build\n", level);
    return false;
}

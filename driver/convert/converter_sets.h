// Selection of the converter implementation set, once per load.
#pragma once

// Fills the converter table with the set of the given level (0: the best
// available). False when no set could be installed.
bool selectConverterSet(int level);

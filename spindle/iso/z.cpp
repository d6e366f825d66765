// Placeholder until the reader and writer of this container land.
#include "spindle/iso/formats.h"

int isoLoadZTable(IsoImage*) { return -1; }
int _isoReadBlockZ(IsoImage*, uint32_t, uint8_t*) { return -1; }


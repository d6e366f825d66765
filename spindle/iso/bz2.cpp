// Placeholder until the reader and writer of this container land.
#include "spindle/iso/formats.h"

int isoLoadBZ2Table(IsoImage*) { return -1; }
int _isoReadBlockBZ2(IsoImage*, uint32_t, uint8_t*) { return -1; }
int _isoStoreBlockBZ2(IsoImage*, uint32_t, const uint8_t*) { return -1; }

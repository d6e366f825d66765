// Placeholder until the reader and writer of this container land.
#include "spindle/iso/formats.h"

int isoLoadZ2Table(IsoImage*) { return -1; }
int _isoReadBlockZ2(IsoImage*, uint32_t, uint8_t*) { return -1; }
int _isoStoreBlockZ2(IsoImage*, const uint8_t*) { return -1; }

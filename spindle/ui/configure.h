// The configuration dialog's job commands, as its Compress and Decompress buttons run them: take
// the image name from the edit control into IsoFile, then run the job on it, with the method row
// the combo box shows, the progress bar and the Stop button. While no dialog runs, the dialog
// layer does nothing and the edit control reads as empty.
#pragma once

void compressIso();
void decompressIso();

// The storage-form table: the ordered list of rows, each defined in its form's own file, and
// the look-ups over it.
#include "spindle/image/forms.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {
// In the order the readers are chosen: the containers before the multi-part row, which a
// container never carries, and the plain single file last. Detection tests the name rows first,
// then the magic rows, then probes the plain geometries, then looks for parts. CSO version 2
// shares CSO's magic: the CSO row opens it and hands it to its own row, which comes late so that
// the dialog's methods keep their places.
constexpr const IsoForm* formList[] = {
    &isoFormZ,     &isoFormCue,   &isoFormZ2,  &isoFormDump, &isoFormGzip,
    &isoFormMulti, &isoFormBZ2,   &isoFormCso, &isoFormZso,  &isoFormDax,
#ifdef SPINDLE_WITH_CHD
    &isoFormChd,
#endif
    &isoFormCso2,  &isoFormPlain,
};
} // namespace

IsoFormList isoForms() {
    return {formList};
}

const IsoForm& isoFormOf(uint32_t flags) {
    for (const IsoForm* form : formList)
        if (form->flag == 0 || (flags & form->flag) != 0)
            return *form;
    return isoFormPlain;
}

const IsoForm* isoFormNamed(const char* key) {
    for (const IsoForm* form : formList)
        if (std::strcmp(form->key, key) == 0)
            return form;
    return nullptr;
}

IsoFormFacts isoFormFacts(const IsoImage* image) {
    IsoFormFacts facts;
    if (image->form && image->form->facts)
        image->form->facts(image, &facts);
    return facts;
}

IsoStoredFile isoStoredFileOf(uint64_t bytes, int64_t offset, uint64_t blocks, uint32_t blocksize) {
    IsoStoredFile file;
    file.bytes = bytes;
    uint64_t held = blocks * blocksize;
    int64_t end = offset + int64_t(held);
    file.header = offset > 0 ? std::min(uint64_t(offset), bytes) : 0;
    file.heldEnd = end < int64_t(file.header) ? file.header : std::min(uint64_t(end), bytes);
    if (offset < 0 && blocks > 0)
        file.lead = std::min(uint64_t(-offset), held);
    return file;
}

std::span<const IsoTrack> isoTracks(const IsoImage* image) {
    if (!image || !image->form || !image->form->tracks)
        return {};
    return image->form->tracks(image);
}

bool isoTrackAt(const IsoImage* image, uint32_t lsn, IsoTrackPosition* position) {
    if (!image || !image->form || !image->form->trackAt)
        return false;
    return image->form->trackAt(image, lsn, position);
}

#ifndef SPINDLE_WITH_CHD
// Only a CHD has a sole track (chd_form.cpp).
bool isoSoleTrack(const IsoImage*, IsoSoleTrack*) {
    return false;
}
#endif

int isoReadTrackSector(IsoImage* image, uint32_t lsn, uint8_t* out) {
    if (!image || !image->form || !image->form->readTrackSector || lsn >= image->blocks)
        return -1;
    return image->form->readTrackSector(image, lsn, out);
}

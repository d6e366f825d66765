// The module-wide codec state of the readers and the stores, made on first use.
#include "spindle/iso/codec.h"

namespace {
// The destructor frees them when the library is unloaded.
struct SharedCodecs {
    CodecInflater* inflater = nullptr;
    CodecDeflater* deflater = nullptr;
    CodecBzip2* bzip2 = nullptr;
    ~SharedCodecs() {
        codecInflaterDestroy(inflater);
        codecDeflaterDestroy(deflater);
        codecBzip2Destroy(bzip2);
    }
};
SharedCodecs shared;
} // namespace

CodecInflater* codecSharedInflater() {
    if (!shared.inflater)
        shared.inflater = codecInflaterCreate();
    return shared.inflater;
}

CodecDeflater* codecSharedDeflater() {
    if (!shared.deflater)
        shared.deflater = codecDeflaterCreate();
    return shared.deflater;
}

CodecBzip2* codecSharedBzip2() {
    if (!shared.bzip2)
        shared.bzip2 = codecBzip2Create();
    return shared.bzip2;
}

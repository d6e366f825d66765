// The conversion of an image into another form, as the tool's compress and decompress and the
// dialog's jobs share it: how a target is named, what a source into a form is refused for (said
// in one sentence that begins with the source's name, for the caller to show), and the write
// options a form takes for a source. Nothing here shows a message: each caller tells the reason
// its own way (a line on standard error, a message box). The facts of a form come from its row.
#pragma once

#include "spindle/image/forms.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// ---- Names ----

// The source name followed by the suffix of the form of `flag`; empty when no row has that flag
// or its row has no suffix.
std::string isoCompressTargetName(const std::string& source, uint32_t flag);
// The default target of a compression: the source name with its own form's suffix replaced when
// it is a compressed image named so ("a.iso.zso" to "a.iso.cso", letters compared without regard
// to case), else followed by the target's suffix.
std::string isoDefaultCompressTarget(const std::string& source, uint32_t sourceFlags,
                                     uint32_t flag);
// How many characters a decompression cuts from the name of a source with these flags: the
// length of its form's suffix; 0 for an image that is not compressed.
size_t isoDecompressCutLength(uint32_t flags);
// The source name with its form's suffix cut; empty when the flags name no compressed form or
// the name is not longer than the cut.
std::string isoDecompressTargetName(const std::string& source, uint32_t flags);

// ---- Refusals of a compression ----

// Whether a compression of `source` into `form` writes a disc of tracks, its frames and its track
// list (a form that writes tracks, from a source with a track list).
bool isoCompressesTracks(const IsoImage* source, const IsoForm& form);
// Why `form` cannot hold `source` whole, said after the source's name `name`: a source with no
// data volume (a container of it would never open again); a disc of tracks for a form that keeps
// one sector layout for every block, unless it is one data track its file holds whole from block
// 0 (not raw mode 1 sectors, which a form that serves blocks as the drive takes them would store
// 8 bytes early). Empty when the form holds it. Then, for a form that keeps every byte of a raw
// sector, the source is set to serve its blocks as stored (isoServeStoredHeaders). Where a form
// that keeps such sectors is named, `choose` follows: how the caller's user chooses it.
std::string isoCompressRefusal(IsoImage* source, const IsoForm& form, const std::string& name,
                               const char* choose = "");
// Why a compression of the blocks of `source` into `form` would not keep every byte of the
// files they come from, said after `name`: a stored plain file's bytes (gzip) outside its blocks;
// a plain image whose blocks miss a header or the bytes after the last whole block, or begin
// before the file (raw mode 1 sectors read as the drive takes them). Empty when they keep every
// byte. `*early` (when given) tells a plain image whose blocks begin before its file; `choose`
// as for isoCompressRefusal. Call it after isoCompressRefusal.
std::string isoUnheldBytesRefusal(IsoImage* source, const IsoForm& form, const std::string& name,
                                  bool* early = nullptr, const char* choose = "");
// Why the blocks of `source`, a form whose stored image is a plain file's bytes (gzip), do not
// give that file back to `what` ("a decompression", "a compression"), said after `name`; empty
// when they do, and for every other form.
std::string isoStoredBytesRefusal(const IsoImage* source, const std::string& name,
                                  const char* what);

// ---- Write options ----

// What a fault of isoWriteOptionsFor is.
enum class IsoOptionsFault { None, Tracks, Holds };
// The write options `form` takes for `source` by default: its content type, and for a disc of
// tracks written as such (isoCompressesTracks) its tracks; then whether the form can hold the
// source at all (its checkOptions with those defaults). None, or the fault with the reason in
// `why`: Tracks when the track list cannot be written, Holds when the form cannot hold it.
IsoOptionsFault isoWriteOptionsFor(IsoImage* source, const IsoForm& form, IsoWriteOptions* options,
                                   std::string* why);
// The source's geometry as `form` is given it: 2352-byte frames from byte 0 for a disc of tracks,
// else the source's own.
void isoCompressGeometry(const IsoImage* source, const IsoForm& form, uint32_t* blockofs,
                         uint32_t* blocksize);

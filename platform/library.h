// Loading a plug-in library at run time and finding its exports, as a host does.
#pragma once

struct PlatformLibrary; // opaque; none is nullptr

PlatformLibrary* libraryOpen(const char* path);
// The export of that name, or none.
void* librarySymbol(PlatformLibrary* library, const char* name);
// The export at that ordinal, or none (natively there are no ordinals: always none).
void* libraryOrdinal(PlatformLibrary* library, unsigned ordinal);
void libraryClose(PlatformLibrary* library);
// Why the last libraryOpen failed, in the platform's words.
const char* libraryError();
// The file name of plug-in libraries on this platform: ".dll" or ".so".
const char* libraryExtension();

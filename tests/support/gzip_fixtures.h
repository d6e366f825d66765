// gzip files of a fixture's bytes, written with zlib in the test itself (natively and under
// Wine, where gzip and pigz cannot run): one member as gzip writes it, one member whose blocks
// do not refer back past a full flush every 128 KiB (as pigz -i writes it), or several members
// one after another (as gzip writes files appended to one another).
#pragma once

#include <cstdint>
#include <vector>

enum class GzipMaker { OneMember, Independent, Members };

std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& bytes, GzipMaker maker, int level = 6);

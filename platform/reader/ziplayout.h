// The layout of a zip file as its bytes give it, read without libzip: the
// central directory, and the local header that each of its entries points
// to. libzip (and unzip) read an entry where the central directory says;
// streaming readers walk the local headers from the start of the file. Only
// a file on which both readings give the same package is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ziplayout {

struct Entry {
  std::string name;  // as stored, not normalised
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0, size = 0, offset = 0;
};

// Reads `fileSize` bytes through `readAt(offset, buffer, length)` (false when
// they cannot be read). True with the central directory's entries, in its
// order, when every entry's local header names the same entry and agrees
// with the central directory (except where producers differ harmlessly:
// version needed, times, extra fields, and a data descriptor whose local
// header leaves the CRC and sizes zero), no two entries overlap, and no bytes
// outside the entries start a local header the central directory does not
// list. False with the reason otherwise.
using ReadAt = bool (*)(void* context, uint64_t offset, unsigned char* buffer, size_t length);
bool check(ReadAt readAt, void* context, uint64_t fileSize, std::vector<Entry>& entries, std::string& error);

}  // namespace ziplayout

#include "ziplayout.h"

#include <string.h>

#include <algorithm>

namespace ziplayout {
namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50, kDescriptorSig = 0x08074b50;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// kLocalSig as it stands in the file, for searching.
constexpr unsigned char kLocalSigBytes[4] = {'P', 'K', 3, 4};
// Far above the central directory of the most entries a package may hold.
constexpr uint64_t kMaxCentral = 64u << 20;
// The tail of the file libzip searches for the end record.
constexpr uint64_t kEndSearch = 22 + 65535 + 20;
// How the data was deflated, whether a data descriptor follows, UTF-8 names:
// producers set these differently in the two headers without changing what
// the entry is.
constexpr uint16_t kFlagsThatMayDiffer = 0x0002 | 0x0004 | 0x0008 | 0x0800;
constexpr uint16_t kDataDescriptor = 0x0008;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The zip64 values of an extra field: those whose 32-bit field is all ones,
// in the order of the format.
bool zip64Values(const unsigned char* extra, size_t len, const std::vector<uint64_t*>& wanted) {
  if (wanted.empty()) return true;
  for (size_t i = 0; i + 4 <= len;) {
    const size_t id = le16(extra + i), size = le16(extra + i + 2);
    if (i + 4 + size > len) return false;
    if (id == 0x0001) {
      if (size < 8 * wanted.size()) return false;
      for (size_t k = 0; k < wanted.size(); ++k) *wanted[k] = le64(extra + i + 4 + 8 * k);
      return true;
    }
    i += 4 + size;
  }
  return false;
}

class Layout {
 public:
  Layout(ReadAt readAt, void* context, uint64_t size) : readAt_(readAt), context_(context), size_(size) {}
  bool read(uint64_t at, unsigned char* buf, size_t n) {
    return at <= size_ && n <= size_ - at && readAt_(context_, at, buf, n);
  }
  bool findCentral(uint64_t& offset, uint64_t& size, uint64_t& count, std::string& error);
  // Whether the end record at `at` names a central directory that a reader could take.
  bool pointsAtCentral(const unsigned char* record, uint64_t at);
  // What stands before the end record at `at`: no zip64 locator, one whose
  // zip64 end record is missing, or one with that record, read into loc and end.
  enum class Zip64 { None, Missing, Found };
  Zip64 zip64Before(uint64_t at, unsigned char (&loc)[20], unsigned char (&end)[56]);
  bool readCentral(uint64_t offset, uint64_t size, uint64_t count, std::vector<Entry>& out, std::string& error);
  // The end of the entry's bytes (header, data and descriptor).
  bool checkLocal(const Entry& c, uint64_t& end, std::string& error);
  // Where a local header starts in [from, to), or `to`.
  uint64_t localHeaderIn(uint64_t from, uint64_t to);
  // Where, in the data [data, end) of an entry with a data descriptor, a
  // descriptor of the data before it is followed by a local header, or `end`.
  uint64_t descriptorInData(uint64_t data, uint64_t end);

 private:
  ReadAt readAt_;
  void* context_;
  uint64_t size_;
};

bool Layout::findCentral(uint64_t& offset, uint64_t& size, uint64_t& count, std::string& error) {
  error = "no end of central directory";
  // The end record is in the last 22 + 65535 bytes: its comment is at most
  // that long. libzip looks for it 20 bytes further back (a zip64 locator's
  // length), so that much more is searched for a second one.
  const uint64_t tail = std::min<uint64_t>(size_, kEndSearch);
  if (tail < 22) return false;
  std::vector<unsigned char> b(static_cast<size_t>(tail));
  if (!read(size_ - tail, b.data(), b.size())) return false;
  const size_t lowest = tail == kEndSearch ? 20 : 0;  // a comment is at most 65535 bytes
  for (size_t i = b.size() - 22 + 1; i-- > lowest;) {
    if (le32(&b[i]) != kEndSig) continue;
    const uint64_t at = size_ - tail + i;
    count = le16(&b[i + 10]);
    size = le32(&b[i + 12]);
    offset = le32(&b[i + 16]);
    // A zip64 locator before the end record: libzip and Python then take the
    // zip64 record's values, other readers only those the end record leaves
    // all ones. They must be the same, and the record where every reader
    // looks for it, just before the locator.
    uint64_t centralEnd = at;
    unsigned char loc[20], end[56];
    const Zip64 zip64 = zip64Before(at, loc, end);
    if (zip64 == Zip64::Missing) {
      error = "the zip64 end of central directory is missing";
      return false;
    }
    if (zip64 == Zip64::Found) {
      if (le64(end + 4) != 44 || le64(loc + 8) + sizeof end != at - 20 ||
          (count != 0xFFFF && count != le64(end + 32)) || (size != kAllOnes && size != le64(end + 40)) ||
          (offset != kAllOnes && offset != le64(end + 48))) {
        error = "the zip64 end of central directory differs from the end record";
        return false;
      }
      count = le64(end + 32);
      size = le64(end + 40);
      offset = le64(end + 48);
      centralEnd = le64(loc + 8);
    } else if (count == 0xFFFF || size == kAllOnes || offset == kAllOnes) {
      error = "the zip64 end of central directory is missing";
      return false;
    }
    if (offset > at || size > at - offset || size > kMaxCentral) {
      error = "the central directory lies outside the file";
      return false;
    }
    // Readers that find the central directory just before its end record
    // (Java's, Python's) take any gap there for bytes prepended to the
    // archive and move every entry by as much.
    if (offset + size != centralEnd) {
      error = "bytes lie between the central directory and its end record";
      return false;
    }
    // libzip takes the first end record it finds in the tail that points at
    // a central directory, and keeps it unless a later one covers more;
    // other readers take the last. A second one (in a comment, in an
    // entry's data) is a second package.
    for (size_t j = 0; j + 22 <= b.size(); ++j) {
      if (j == i || le32(&b[j]) != kEndSig) continue;
      const uint64_t other = size_ - tail + j;
      if (pointsAtCentral(&b[j], other)) {
        error = "a second end of central directory at offset " + std::to_string(other) +
                " makes the file read as another package";
        return false;
      }
    }
    return true;
  }
  return false;
}

bool Layout::pointsAtCentral(const unsigned char* record, uint64_t at) {
  uint64_t count = le16(record + 10), size = le32(record + 12), offset = le32(record + 16), end = at;
  // Behind a zip64 locator libzip takes the zip64 record's values, and
  // gives up on the end record when that record is not where the locator
  // says (a zip64 archive stored in an entry points into its own bytes).
  unsigned char loc[20], z[56];
  const Zip64 zip64 = zip64Before(at, loc, z);
  if (zip64 == Zip64::Missing) return false;
  if (zip64 == Zip64::Found) {
    count = le64(z + 32);
    size = le64(z + 40);
    offset = le64(z + 48);
    end = le64(loc + 8);
  }
  if (count == 0) return false;  // an empty archive: no entry to read in its place
  unsigned char sig[4];
  return offset <= end && size >= 46 && size <= end - offset && read(offset, sig, sizeof sig) &&
         le32(sig) == kCentralSig;
}

Layout::Zip64 Layout::zip64Before(uint64_t at, unsigned char (&loc)[20], unsigned char (&end)[56]) {
  if (at < 20 || !read(at - 20, loc, sizeof loc) || le32(loc) != kLocator64Sig) return Zip64::None;
  return read(le64(loc + 8), end, sizeof end) && le32(end) == kEnd64Sig ? Zip64::Found : Zip64::Missing;
}

bool Layout::readCentral(uint64_t offset, uint64_t size, uint64_t count, std::vector<Entry>& out,
                         std::string& error) {
  std::vector<unsigned char> cd(static_cast<size_t>(size));
  if (!read(offset, cd.data(), cd.size())) {
    error = "the central directory cannot be read";
    return false;
  }
  // Each entry takes at least 46 bytes: a count beyond that is a lie.
  if (count > cd.size() / 46) {
    error = "the central directory is shorter than its " + std::to_string(count) + " entries";
    return false;
  }
  out.reserve(static_cast<size_t>(count));
  size_t i = 0;
  for (uint64_t n = 0; n < count; ++n) {
    const unsigned char* h = cd.data() + i;
    if (cd.size() - i < 46 || le32(h) != kCentralSig) {
      error = "the central directory is damaged at entry " + std::to_string(n);
      return false;
    }
    const size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    if (cd.size() - i - 46 < nameLen + extraLen + commentLen) {
      error = "the central directory is damaged at entry " + std::to_string(n);
      return false;
    }
    Entry c;
    c.flags = le16(h + 8);
    c.method = le16(h + 10);
    c.crc = le32(h + 16);
    c.compressedSize = le32(h + 20);
    c.size = le32(h + 24);
    c.offset = le32(h + 42);
    c.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    std::vector<uint64_t*> wide;
    if (c.size == kAllOnes) wide.push_back(&c.size);
    if (c.compressedSize == kAllOnes) wide.push_back(&c.compressedSize);
    if (c.offset == kAllOnes) wide.push_back(&c.offset);
    if (!zip64Values(h + 46 + nameLen, extraLen, wide)) {
      error = "the central directory entry " + quoted(c.name) + " lacks its zip64 sizes";
      return false;
    }
    out.push_back(std::move(c));
    i += 46 + nameLen + extraLen + commentLen;
  }
  // Python reads entries while the directory's size lasts, libzip as many as
  // its count: more bytes than the count's entries are entries only one sees.
  if (i != cd.size()) {
    error = "the central directory holds more than its " + std::to_string(count) + " entries";
    return false;
  }
  return true;
}

bool Layout::checkLocal(const Entry& c, uint64_t& end, std::string& error) {
  unsigned char h[30];
  if (!read(c.offset, h, sizeof h) || le32(h) != kLocalSig) {
    error = "the central directory points " + quoted(c.name) + " at offset " + std::to_string(c.offset) +
            ", where no local header is";
    return false;
  }
  const size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
  std::vector<unsigned char> rest(nameLen + extraLen);
  if (!read(c.offset + 30, rest.data(), rest.size())) {
    error = "the local header of " + quoted(c.name) + " is cut short";
    return false;
  }
  const std::string name(reinterpret_cast<const char*>(rest.data()), nameLen);
  if (name != c.name) {
    error = "the local header of " + quoted(c.name) + " names another entry: " + quoted(name);
    return false;
  }
  const uint16_t flags = le16(h + 6);
  uint32_t crc = le32(h + 14);
  uint64_t csize = le32(h + 18), usize = le32(h + 22);
  std::vector<uint64_t*> wide;
  if (usize == kAllOnes) wide.push_back(&usize);
  if (csize == kAllOnes) wide.push_back(&csize);
  const bool zip64 = !wide.empty();
  auto differs = [&](const char* what) {
    error = "the local header of " + quoted(c.name) + " differs from the central directory in its " + what;
    return false;
  };
  if (!zip64Values(rest.data() + nameLen, extraLen, wide)) return differs("zip64 sizes");
  if (le16(h + 8) != c.method) return differs("compression method");
  if ((flags & ~kFlagsThatMayDiffer) != (c.flags & ~kFlagsThatMayDiffer)) return differs("flags");
  // With a data descriptor, the local header may leave each value zero (the
  // producer wrote it before it knew them); any value it gives must agree.
  const bool descriptor = (flags & kDataDescriptor) != 0;
  auto agrees = [&](uint64_t local, uint64_t central) { return local == central || (descriptor && local == 0); };
  if (!agrees(crc, c.crc)) return differs("CRC");
  if (!agrees(csize, c.compressedSize)) return differs("compressed size");
  if (!agrees(usize, c.size)) return differs("size");
  const uint64_t data = c.offset + 30 + nameLen + extraLen;
  if (data > size_ || c.compressedSize > size_ - data) {
    error = "the data of " + quoted(c.name) + " runs past the end of the file";
    return false;
  }
  end = data + c.compressedSize;
  if (!descriptor) return true;
  // The descriptor: an optional signature, the CRC and both sizes (eight
  // octets each for a zip64 entry). It must give the central directory's values.
  unsigned char d[24] = {};
  const size_t have = static_cast<size_t>(std::min<uint64_t>(sizeof d, size_ - end));
  if (!read(end, d, have)) return differs("data descriptor");
  // Producers differ in whether they write the signature, and some write
  // eight-octet sizes without zip64.
  for (size_t skip : {size_t(4), size_t(0)}) {
    if (skip == 4 && (have < 4 || le32(d) != kDescriptorSig)) continue;
    for (size_t width : {zip64 ? size_t(8) : size_t(4), zip64 ? size_t(4) : size_t(8)}) {
      if (have < skip + 4 + 2 * width) continue;
      const unsigned char* v = d + skip;
      const uint64_t dcsize = width == 8 ? le64(v + 4) : le32(v + 4);
      const uint64_t dusize = width == 8 ? le64(v + 4 + width) : le32(v + 4 + width);
      if (le32(v) == c.crc && dcsize == c.compressedSize && dusize == c.size) {
        const uint64_t hidden = descriptorInData(data, end);
        if (hidden != end) {
          error = "the data of " + quoted(c.name) + " ends early, in a data descriptor at offset " +
                  std::to_string(hidden) + " that a streaming reader takes, and a local entry after it";
          return false;
        }
        end += skip + 4 + 2 * width;
        return true;
      }
    }
  }
  return differs("data descriptor");
}

uint64_t Layout::descriptorInData(uint64_t data, uint64_t end) {
  // A streaming reader finds where such an entry ends by inflating it (or,
  // stored, by looking for the descriptor): deflated data that ends early,
  // followed by a descriptor that gives that early size and a local header,
  // shows it an entry the central directory does not list. Only a local
  // header signature right after such a descriptor counts, so that the
  // signature's four octets by chance in compressed data do not. Read once,
  // in pieces with the longest descriptor's 24 octets before each.
  constexpr size_t kBefore = 24, kPiece = 65536;
  std::vector<unsigned char> buf(kBefore + kPiece);
  for (uint64_t from = data; from + 4 <= end;) {
    const size_t before = static_cast<size_t>(std::min<uint64_t>(kBefore, from - data));
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, end - from));
    if (!read(from - before, buf.data() + kBefore - before, before + n)) return from;
    const unsigned char* piece = buf.data() + kBefore;
    for (size_t i = 0; i + 4 <= n; ++i) {
      const void* hit = memmem(piece + i, n - i, kLocalSigBytes, sizeof kLocalSigBytes);
      if (hit == nullptr) break;
      i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - piece);
      const uint64_t at = from + i;  // the local header; the descriptor ends there
      const size_t have = static_cast<size_t>(std::min<uint64_t>(kBefore, at - data));
      for (size_t width : {size_t(4), size_t(8)}) {
        for (size_t skip : {size_t(4), size_t(0)}) {
          const size_t length = skip + 4 + 2 * width;
          if (have < length) continue;
          const unsigned char* v = piece + i - length;
          if (skip == 4 && le32(v) != kDescriptorSig) continue;
          const uint64_t csize = width == 8 ? le64(v + skip + 4) : le32(v + skip + 4);
          if (csize == at - length - data) return at - length;
        }
      }
    }
    if (n < 4) break;
    from += n - 3;  // a signature across the pieces' boundary is found in the next
  }
  return end;
}

uint64_t Layout::localHeaderIn(uint64_t from, uint64_t to) {
  unsigned char buf[65536];
  while (from + 4 <= to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - from));
    if (!read(from, buf, n)) return from;  // unreadable counts as suspect
    if (const void* hit = memmem(buf, n, kLocalSigBytes, sizeof kLocalSigBytes))
      return from + static_cast<uint64_t>(static_cast<const unsigned char*>(hit) - buf);
    if (n < 4) break;
    from += n - 3;  // a signature across the chunk boundary is found next time
  }
  return to;
}

}  // namespace

bool check(ReadAt readAt, void* context, uint64_t fileSize, std::vector<Entry>& entries, std::string& error) {
  entries.clear();
  Layout z(readAt, context, fileSize);
  uint64_t cdOffset = 0, cdSize = 0, count = 0;
  if (!z.findCentral(cdOffset, cdSize, count, error) || !z.readCentral(cdOffset, cdSize, count, entries, error))
    return false;
  std::vector<const Entry*> byOffset;
  for (const Entry& e : entries) byOffset.push_back(&e);
  std::sort(byOffset.begin(), byOffset.end(), [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
  uint64_t end = 0;  // of the bytes accounted for so far
  for (const Entry* e : byOffset) {
    if (e->offset < end) {
      error = "the entry " + quoted(e->name) + " overlaps the entry before it";
      return false;
    }
    // Bytes between entries that start a local header: an entry that a
    // streaming reader shows and the central directory does not list.
    const uint64_t hidden = z.localHeaderIn(end, e->offset);
    if (hidden != e->offset) {
      error = "the file holds a local entry at offset " + std::to_string(hidden) +
              " that the central directory does not list";
      return false;
    }
    if (!z.checkLocal(*e, end, error)) return false;
  }
  if (end > cdOffset) {
    error = "the last entry runs into the central directory";
    return false;
  }
  const uint64_t hidden = z.localHeaderIn(end, cdOffset);
  if (hidden != cdOffset) {
    error = "the file holds a local entry at offset " + std::to_string(hidden) +
            " that the central directory does not list";
    return false;
  }
  return true;
}

}  // namespace ziplayout

// An OFD package (a zip file): every file by its path inside the package, in
// the order of the package, held in memory or read as it is needed. Reading
// and writing go through libzip; writing replaces the target only once the
// new file is complete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"

class SafeOutput;

class OfdPackage {
 public:
  struct Entry {
    std::string name;  // path inside the package, no leading slash
    Bytes data;        // empty until read when the package was opened with open()
    uint64_t size = 0;    // of the data, also before it is read
    bool loaded = true;   // `data` holds the file
    uint64_t index = 0;   // in the zip file
    bool checked = false;  // read through to its end once (by stream())
    // A name stored without the zip's UTF-8 flag, in a code page the file
    // does not say (what older Windows tools write), normalised as `name`
    // is; written back as stored, so that signing renames no file. Empty
    // otherwise.
    std::string legacyName{};
  };

  OfdPackage();
  ~OfdPackage();
  OfdPackage(OfdPackage&&) noexcept;
  OfdPackage& operator=(OfdPackage&&) noexcept;

  // Every file in memory. False with a reason in `error` when the file is
  // missing or not a regular file, is not a zip package, reads as two
  // packages (a local header that names another entry or disagrees with the
  // central directory, a local entry the central directory does not list),
  // one of its files cannot be read in full (its CRC included), or its names
  // are ambiguous: two entries that name one file once normalised, or an
  // entry outside the package. Entries are kept under their normalised names.
  bool read(const std::string& path, std::string& error);
  // The same checks of the package, but each file is read only when it is
  // asked for: find() reads it into memory and keeps it; locate() and
  // stream() do not.
  bool open(const std::string& path, std::string& error);
  // Files above this size are best digested in pieces (sm3()) than whole.
  static constexpr uint64_t kStreamAbove = 4u << 20;

  // Writes the package through `out`, which the caller commits. `progress`,
  // when given, is told the fraction done now and then.
  bool write(SafeOutput& out, std::string& error, void (*progress)(double, void*) = nullptr,
             void* progressState = nullptr) const;
  // Writes it to `path` through a temporary file renamed at the end.
  bool write(const std::string& path, std::string& error) const;

  const std::vector<Entry>& entries() const { return entries_; }
  // The file of that name (read into memory if it was not; see damage()), or null.
  const Entry* find(const std::string& name) const;
  // The file of that name as it is, read or not, or null.
  const Entry* locate(const std::string& name) const;
  bool has(const std::string& name) const { return locate(name) != nullptr; }
  // Replaces the file of that name, or adds it at the end.
  void put(const std::string& name, Bytes data);

  // Hands the file's data to `sink` in pieces, from memory or from the
  // package, without keeping it. On large files inflating runs on a thread
  // of its own, beside what `sink` does. False (and damage() set) when the
  // file cannot be read in full or fails its CRC.
  using Sink = void (*)(const unsigned char* data, size_t length, void* state);
  bool stream(const Entry& file, Sink sink, void* state) const;
  // The SM3 digest of the file, streamed; false (and damage() set) as for stream().
  bool sm3(const Entry& file, Bytes& digest) const;
  // Every file not read yet read through to its end, so that damage
  // anywhere in the package is found; false at the first damaged one.
  bool checkUnread() const;
  // The first file of an opened package that could not be read, with the
  // reason; empty while there is none.
  const std::string& damage() const { return damage_; }

 private:
  bool readFile(const Entry& e, Bytes& out) const;
  struct Source;
  std::unique_ptr<Source> source_;  // the open zip file, for open()
  mutable std::vector<Entry> entries_;
  std::map<std::string, size_t> byName_;
  mutable std::string damage_;
  std::string path_;
};

// Whole files outside a package; false when they cannot be read (with the
// reason in `error`: "cannot read F: not a regular file" for a folder or a
// device) or written.
bool readWholeFile(const std::string& path, Bytes& out, std::string* error = nullptr);
// Opens a regular file for reading; anything else (a folder, a device, a
// pipe) is refused with "cannot read F: not a regular file".
bool openRegularFile(const std::string& path, int& fd, std::string& error);
bool writeWholeFile(const std::string& path, const Bytes& data);

// A package entry name as the one file it names: backslashes taken as
// slashes, leading slashes, "." and empty parts dropped, ".." resolved.
// `outside` is set when ".." leaves the package.
std::string normaliseEntryName(const std::string& raw, bool& outside);

// A path as written in an OFD file, resolved to a package path: absolute ones
// ("/Doc_0/...") from the package root, others from `baseDir`, normalised as
// entry names are. Empty when the path leaves the package or is empty.
std::string resolvePath(const std::string& baseDir, const std::string& ref);
// The folder of a package path ("Doc_0/Document.xml" -> "Doc_0").
std::string dirOf(const std::string& path);

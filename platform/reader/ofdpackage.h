// An OFD package (a zip file) held in memory: every file by its path inside
// the package, in the order of the package. Reading and writing go through
// libzip; writing replaces the target only once the new file is complete.
#pragma once

#include <string>
#include <vector>

#include "oesplugin.h"

class OfdPackage {
 public:
  struct Entry {
    std::string name;  // path inside the package, no leading slash
    Bytes data;
  };

  // False with a reason in `error` when the file is missing or not a regular
  // file, is not a zip package, reads as two packages (a local header that
  // names another entry or disagrees with the central directory, a local
  // entry the central directory does not list), one of its files cannot be
  // read in full (its CRC included), or
  // its names are ambiguous: two entries that name one file once normalised,
  // or an entry outside the package. Entries are kept under their
  // normalised names.
  bool read(const std::string& path, std::string& error);
  bool write(const std::string& path, std::string& error) const;

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
  // Replaces the file of that name, or adds it at the end.
  void put(const std::string& name, Bytes data);

 private:
  std::vector<Entry> entries_;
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

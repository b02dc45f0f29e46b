#include "ofdpackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "ziplayout.h"

namespace {
// One package file larger than this is refused: the plug-in's digest takes
// an int length, and nothing in a document is anywhere near it.
constexpr zip_uint64_t kMaxEntry = 512u * 1024u * 1024u;
// And the whole package is held in memory: a small archive that unpacks to
// more than this is refused rather than allowed to exhaust it.
constexpr zip_uint64_t kMaxTotal = 1024u * 1024u * 1024u;
// A document of a thousand pages with a picture on each and a thousand seals
// has a few thousand files; this many is an attack on the reader's time.
constexpr zip_int64_t kMaxEntries = 20000;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}
}  // namespace

namespace {
bool readFd(void* context, uint64_t offset, unsigned char* buffer, size_t length) {
  const int fd = *static_cast<int*>(context);
  while (length > 0) {
    ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

// The package read once for everybody: its layout checked on the bytes
// libzip then reads from the same open file. libzip alone takes the central
// directory and would let a local header name another entry; its own
// consistency check (ZIP_CHECKCONS) also refuses what real producers write
// (other versions and times in the local headers, a data descriptor with
// zero CRC and sizes), so the comparison is ours.
bool openChecked(const std::string& path, ZipPtr& zip, std::string& error) {
  int fd = -1;
  if (!openRegularFile(path, fd, error)) return false;
  struct stat st;
  std::vector<ziplayout::Entry> layout;
  std::string why;
  if (fstat(fd, &st) != 0 ||
      !ziplayout::check(readFd, &fd, static_cast<uint64_t>(st.st_size), layout, why)) {
    close(fd);
    error = why.empty() ? "cannot read " + path : "cannot open " + path + " as an OFD package: " + why;
    return false;
  }
  if (layout.size() > static_cast<size_t>(kMaxEntries)) {
    close(fd);
    error = path + ": the package holds " + std::to_string(layout.size()) + " files, more than the " +
            std::to_string(kMaxEntries) + " a document can have";
    return false;
  }
  int code = 0;
  zip.reset(zip_fdopen(fd, ZIP_RDONLY, &code));  // owns the descriptor once it succeeded
  if (!zip) {
    close(fd);
    error = "cannot open " + path + " as an OFD package: " + zipErrorText(code);
    return false;
  }
  // libzip must see the entries that were checked, in the same order.
  const zip_int64_t n = zip_get_num_entries(zip.get(), 0);
  bool same = n >= 0 && static_cast<size_t>(n) == layout.size();
  for (size_t i = 0; same && i < layout.size(); ++i) {
    const char* name = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    same = name != nullptr && layout[i].name == name;
  }
  if (!same) {
    error = "cannot open " + path + " as an OFD package: its central directory reads two ways";
    return false;
  }
  return true;
}
}  // namespace

bool openRegularFile(const std::string& path, int& fd, std::string& error) {
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    error = "cannot read " + path + ": not a regular file";
    return false;
  }
  return true;
}

std::string normaliseEntryName(const std::string& raw, bool& outside) {
  outside = false;
  std::vector<std::string> parts;
  std::string part;
  auto step = [&]() {
    if (part == "..") {
      if (parts.empty()) outside = true;
      else parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : raw) {
    if (c == '/' || c == '\\') step();
    else part += c;
  }
  step();
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

bool OfdPackage::read(const std::string& path, std::string& error) {
  entries_.clear();
  ZipPtr zip;
  if (!openChecked(path, zip, error)) return false;
  const zip_int64_t n = zip_get_num_entries(zip.get(), 0);
  // Every name as it stands in the package, by the name it is found under.
  std::map<std::string, std::string> rawNames;
  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      error = path + ": damaged package (entry " + std::to_string(i) + " unreadable)";
      return false;
    }
    const std::string raw = st.name;
    bool outside = false;
    const std::string name = normaliseEntryName(raw, outside);
    if (outside) {
      error = path + ": the package holds an entry outside the package: \"" + raw + "\"";
      return false;
    }
    if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;  // a folder entry
    if (name.empty()) {
      error = path + ": the package holds an entry without a name: \"" + raw + "\"";
      return false;
    }
    // Two entries that a reader may take for one file: whichever it shows,
    // the other could be the one that was signed.
    auto seen = rawNames.emplace(name, raw);
    if (!seen.second) {
      error = path + ": entry names collide: \"" + seen.first->second + "\" and \"" + raw + "\" both name " + name;
      return false;
    }
    total += st.size;
    if (st.size > kMaxEntry || total > kMaxTotal) {
      error = path + ": package file " + name + " is too large";
      return false;
    }
    ZipFilePtr file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) {
      error = path + ": damaged package (" + name + ": " + zip_strerror(zip.get()) + ")";
      return false;
    }
    Bytes data(static_cast<size_t>(st.size));
    zip_int64_t got = data.empty() ? 0 : zip_fread(file.get(), data.data(), st.size);
    // Reading one byte more proves the end, and libzip checks the CRC there.
    unsigned char extra;
    zip_int64_t more = zip_fread(file.get(), &extra, 1);
    if (got != static_cast<zip_int64_t>(st.size) || more != 0) {
      error = path + ": damaged package (" + name + " cannot be read in full: " +
              zip_file_strerror(file.get()) + ")";
      return false;
    }
    entries_.push_back({name, std::move(data)});
  }
  return true;
}

bool OfdPackage::write(const std::string& path, std::string& error) const {
  // Written next to the target and renamed over it, so that a failure never
  // leaves a half-written document (and the source may be the target).
  std::string tmp = path + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    error = "cannot create a file next to " + path;
    return false;
  }
  close(fd);
  tmp.assign(tmpl.data());
  int code = 0;
  ZipPtr zip(zip_open(tmp.c_str(), ZIP_TRUNCATE, &code));
  if (!zip) {
    unlink(tmp.c_str());
    error = "cannot write " + path + ": " + zipErrorText(code);
    return false;
  }
  for (const Entry& e : entries_) {
    zip_source_t* src = zip_source_buffer(zip.get(), e.data.data(), e.data.size(), 0);
    zip_int64_t idx = src == nullptr ? -1 : zip_file_add(zip.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      if (src != nullptr) zip_source_free(src);
      error = "cannot write " + path + ": " + zip_strerror(zip.get());
      unlink(tmp.c_str());
      return false;
    }
    zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  zip_t* raw = zip.release();
  if (zip_close(raw) != 0) {
    error = "cannot write " + path + ": " + zip_strerror(raw);
    zip_discard(raw);
    unlink(tmp.c_str());
    return false;
  }
  // mkstemp made it private; a document gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(tmp.c_str(), 0666 & ~mask);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path;
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

const OfdPackage::Entry* OfdPackage::find(const std::string& name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

void OfdPackage::put(const std::string& name, Bytes data) {
  for (Entry& e : entries_)
    if (e.name == name) {
      e.data = std::move(data);
      return;
    }
  entries_.push_back({name, std::move(data)});
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string resolvePath(const std::string& baseDir, const std::string& ref) {
  if (ref.empty()) return "";
  const bool absolute = ref.front() == '/' || ref.front() == '\\';
  bool outside = false;
  std::string out = normaliseEntryName(absolute || baseDir.empty() ? ref : baseDir + "/" + ref, outside);
  return outside ? std::string() : out;
}

bool readWholeFile(const std::string& path, Bytes& out, std::string* error) {
  std::string why;
  int fd = -1;
  if (!openRegularFile(path, fd, why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(fdopen(fd, "rb"), std::fclose);
  if (!f) {
    close(fd);
    if (error != nullptr) *error = "cannot read " + path;
    return false;
  }
  out.clear();
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.insert(out.end(), buf, buf + n);
  if (std::ferror(f.get()) != 0) {
    if (error != nullptr) *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool writeWholeFile(const std::string& path, const Bytes& data) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) return false;
  return std::fflush(f.get()) == 0;
}

#include "ofdpackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QString>
#include <QStringList>

#include "safeoutput.h"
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
// General purpose flag bit 11: the entry's name is UTF-8.
constexpr uint16_t kUtf8NameFlag = 0x0800;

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
bool openChecked(const std::string& path, ZipPtr& zip, std::vector<ziplayout::Entry>& layout, std::string& error) {
  int fd = -1;
  if (!openRegularFile(path, fd, error)) return false;
  struct stat st;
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
    zip_stat_t st;
    same = name != nullptr && layout[i].name == name && zip_stat_index(zip.get(), i, ZIP_FL_UNCHANGED, &st) == 0 &&
           (st.valid & (ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD)) ==
               (ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD) &&
           st.crc == layout[i].crc && st.size == layout[i].size && st.comp_size == layout[i].compressedSize &&
           st.comp_method == layout[i].method;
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

namespace {
// The file a name stands for where case, and spaces and dots at the end of
// a part, do not count: Windows and macOS file systems, where readers that
// unpack a package keep one file of two such names, and readers that trim
// a path as Qt or .NET trims it (every Unicode space).
std::string foldedName(const std::string& name) {
  const QString text = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
  if (text.toUtf8().toStdString() != name) {  // not UTF-8: ASCII letters folded alone
    std::string out = name;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  QStringList parts = text.split(QLatin1Char('/'));
  for (QString& part : parts) {
    QString p = part.trimmed();
    while (p.endsWith(QLatin1Char('.')) || (!p.isEmpty() && p.back().isSpace())) p.chop(1);
    if (!p.isEmpty()) part = p;
  }
  return parts.join(QLatin1Char('/')).toCaseFolded().toStdString();
}
}  // namespace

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

struct OfdPackage::Source {
  ZipPtr zip;
  mutable std::mutex lock;  // libzip's archive is used by one thread at a time
};

OfdPackage::OfdPackage() = default;
OfdPackage::~OfdPackage() = default;
OfdPackage::OfdPackage(OfdPackage&&) noexcept = default;
OfdPackage& OfdPackage::operator=(OfdPackage&&) noexcept = default;

namespace {
// One file of the package read through libzip, up to its end: reading past
// the end proves it, and libzip checks the CRC there.
class EntryReader {
 public:
  EntryReader(zip_t* zip, const std::string& path, const OfdPackage::Entry& e, std::string& error)
      : path_(path), entry_(e), error_(error), file_(zip_fopen_index(zip, e.index, 0)) {
    if (!file_) error_ = path + ": damaged package (" + e.name + ": " + zip_strerror(zip) + ")";
  }
  // Up to `n` octets into `buf`: how many, 0 at the checked end, -1 when the
  // file cannot be read in full (with the reason in `error`).
  zip_int64_t read(unsigned char* buf, size_t n) {
    if (!file_) return -1;
    const zip_int64_t got = zip_fread(file_.get(), buf, n);
    if (got > 0 && static_cast<uint64_t>(got) <= entry_.size - done_) {
      done_ += static_cast<uint64_t>(got);
      return got;
    }
    if (got == 0 && done_ == entry_.size) return 0;
    error_ = path_ + ": damaged package (" + entry_.name + " cannot be read in full: " +
             zip_file_strerror(file_.get()) + ")";
    return -1;
  }

 private:
  const std::string& path_;
  const OfdPackage::Entry& entry_;
  std::string& error_;
  ZipFilePtr file_;
  uint64_t done_ = 0;
};

bool readEntry(zip_t* zip, const std::string& path, const OfdPackage::Entry& e,
               const std::function<void(const unsigned char*, size_t)>& take, std::string& error) {
  EntryReader reader(zip, path, e, error);
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(e.size + 1, 1u << 20)));
  for (;;) {
    const zip_int64_t n = reader.read(buf.data(), buf.size());
    if (n <= 0) return n == 0;
    take(buf.data(), static_cast<size_t>(n));
  }
}
}  // namespace

bool OfdPackage::read(const std::string& path, std::string& error) {
  if (!open(path, error)) return false;
  for (Entry& e : entries_) {
    if (!readFile(e, e.data)) {
      error = damage_;
      return false;
    }
    e.loaded = true;
  }
  source_.reset();
  return true;
}

bool OfdPackage::open(const std::string& path, std::string& error) {
  entries_.clear();
  byName_.clear();
  damage_.clear();
  source_.reset();
  path_ = path;
  ZipPtr zip;
  std::vector<ziplayout::Entry> layout;
  if (!openChecked(path, zip, layout, error)) return false;
  const zip_int64_t n = zip_get_num_entries(zip.get(), 0);
  // Every name as it stands in the package, by the name it is found under.
  std::map<std::string, std::string> rawNames, foldedNames;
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
    auto alike = foldedNames.emplace(foldedName(name), raw);
    if (!alike.second) {
      error = path + ": entry names collide: \"" + alike.first->second + "\" and \"" + raw +
              "\" name one file where case and spaces or dots at the end do not count";
      return false;
    }
    total += st.size;
    if (st.size > kMaxEntry || total > kMaxTotal) {
      error = path + ": package file " + name + " is too large";
      return false;
    }
    Entry e;
    e.name = name;
    e.size = st.size;
    e.loaded = false;
    e.index = static_cast<zip_uint64_t>(i);
    // libzip reads such a name as code page 437 (`name` is that reading) and
    // would write it back as UTF-8, another name for every other reader.
    const std::string& stored = layout[static_cast<size_t>(i)].name;
    bool ignored = false;  // the same parts as `name`, already checked
    if ((layout[static_cast<size_t>(i)].flags & kUtf8NameFlag) == 0 &&
        std::any_of(stored.begin(), stored.end(), [](char c) { return (c & 0x80) != 0; }))
      e.legacyName = normaliseEntryName(stored, ignored);
    byName_[name] = entries_.size();
    entries_.push_back(std::move(e));
  }
  source_ = std::make_unique<Source>();
  source_->zip = std::move(zip);
  return true;
}

bool OfdPackage::readFile(const Entry& e, Bytes& out) const {
  out.clear();
  if (e.loaded) {
    out = e.data;
    return true;
  }
  if (!damage_.empty() || !source_) {
    if (damage_.empty()) damage_ = path_ + ": " + e.name + " cannot be read";
    return false;
  }
  out.reserve(static_cast<size_t>(e.size));
  std::string error;
  std::lock_guard<std::mutex> g(source_->lock);
  const bool ok = readEntry(source_->zip.get(), path_, e, [&](const unsigned char* d, size_t n) {
    out.insert(out.end(), d, d + n);
  }, error);
  if (!ok) {
    damage_ = error;
    out.clear();
  }
  return ok;
}

const OfdPackage::Entry* OfdPackage::locate(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &entries_[it->second];
}

const OfdPackage::Entry* OfdPackage::find(const std::string& name) const {
  const Entry* e = locate(name);
  if (e == nullptr || e->loaded) return e;
  Entry& file = entries_[byName_.find(name)->second];
  if (readFile(file, file.data)) file.loaded = true;
  return e;
}

void OfdPackage::put(const std::string& name, Bytes data) {
  auto it = byName_.find(name);
  Entry* e = nullptr;
  if (it == byName_.end()) {
    byName_[name] = entries_.size();
    entries_.emplace_back();
    entries_.back().name = name;
    e = &entries_.back();
  } else {
    e = &entries_[it->second];
  }
  e->size = data.size();
  e->data = std::move(data);
  e->loaded = true;
}

namespace {
// Inflated pieces handed from the thread that reads to the one that digests:
// three, so that one is filled while another is digested. libzip inflates
// straight into them.
class Relay {
 public:
  static constexpr size_t kPiece = 1u << 20;
  struct Piece {
    std::unique_ptr<unsigned char[]> data{new unsigned char[kPiece]};
    size_t size = 0;
  };
  Relay() {
    for (Piece& p : pieces_) free_.push_back(&p);
  }
  // An empty piece to fill, when one is free.
  Piece* empty() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return !free_.empty(); });
    Piece* p = free_.back();
    free_.pop_back();
    return p;
  }
  void full(Piece* p) {
    std::lock_guard<std::mutex> g(m_);
    ready_.push_back(p);
    cv_.notify_all();
  }
  void finish(bool ok) {
    std::lock_guard<std::mutex> g(m_);
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  // The next full piece, or null at the end.
  Piece* next() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return nullptr;
    Piece* p = ready_.front();
    ready_.pop_front();
    return p;
  }
  void giveBack(Piece* p) {
    std::lock_guard<std::mutex> g(m_);
    p->size = 0;
    free_.push_back(p);
    cv_.notify_all();
  }
  bool ok() {
    std::lock_guard<std::mutex> g(m_);
    return ok_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Piece pieces_[3];
  std::vector<Piece*> free_;
  std::deque<Piece*> ready_;
  bool done_ = false, ok_ = false;
};
}  // namespace

bool OfdPackage::stream(const Entry& file, Sink sink, void* state) const {
  if (file.loaded) {
    if (!file.data.empty()) sink(file.data.data(), file.data.size(), state);
    return true;
  }
  if (!damage_.empty() || !source_) {
    if (damage_.empty()) damage_ = path_ + ": " + file.name + " cannot be read";
    return false;
  }
  std::lock_guard<std::mutex> g(source_->lock);
  std::string error;
  bool ok = false;
  if (file.size < 2 * Relay::kPiece) {
    ok = readEntry(source_->zip.get(), path_, file, [&](const unsigned char* d, size_t n) { sink(d, n, state); },
                   error);
  } else {
    // Inflating on a thread of its own, beside the digest.
    Relay relay;
    std::thread reader([&] {
      EntryReader in(source_->zip.get(), path_, file, error);
      zip_int64_t n = 1;
      while (n > 0) {
        Relay::Piece* p = relay.empty();
        while (p->size < Relay::kPiece && (n = in.read(p->data.get() + p->size, Relay::kPiece - p->size)) > 0)
          p->size += static_cast<size_t>(n);
        if (p->size > 0) relay.full(p);
        else relay.giveBack(p);
      }
      relay.finish(n == 0);
    });
    while (Relay::Piece* p = relay.next()) {
      sink(p->data.get(), p->size, state);
      relay.giveBack(p);
    }
    reader.join();
    ok = relay.ok();
  }
  if (!ok) damage_ = error;
  else entries_[byName_.at(file.name)].checked = true;
  return ok;
}

bool OfdPackage::sm3(const Entry& file, Bytes& digest) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1) return false;
  if (!stream(file, [](const unsigned char* d, size_t n, void* c) {
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c), d, n);
      }, ctx.get()))
    return false;
  digest.resize(32);
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) == 1 && n == 32;
}

bool OfdPackage::checkUnread() const {
  for (const Entry& e : entries_)
    if (!e.loaded && !e.checked && !stream(e, [](const unsigned char*, size_t, void*) {}, nullptr)) return false;
  return damage_.empty();
}

namespace {
// libzip writes the archive through this: straight into the caller's open
// file, so that it makes no temporary file of its own beside the target.
struct FdSink {
  int fd;
  zip_error_t error;
};

zip_int64_t fdSink(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FdSink*>(state);
  auto failed = [&](int zipError) {
    zip_error_set(&s->error, zipError, errno);
    return static_cast<zip_int64_t>(-1);
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {  // a new, empty archive
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      if (ftruncate(s->fd, 0) != 0 || lseek(s->fd, 0, SEEK_SET) != 0) return failed(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* p = static_cast<const unsigned char*>(data);
      zip_uint64_t done = 0;
      while (done < len) {
        const ssize_t n = ::write(s->fd, p + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(ZIP_ER_WRITE);
        done += static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* a = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (a == nullptr) return -1;
      if (lseek(s->fd, static_cast<off_t>(a->offset), a->whence) < 0) return failed(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = lseek(s->fd, 0, SEEK_CUR);
      return at < 0 ? failed(ZIP_ER_TELL) : static_cast<zip_int64_t>(at);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct Progress {
  void (*report)(double, void*);
  void* state;
};
void onZipProgress(zip_t*, double done, void* ud) {
  auto* p = static_cast<Progress*>(ud);
  p->report(done, p->state);
}
}  // namespace

bool OfdPackage::write(SafeOutput& out, std::string& error, void (*progress)(double, void*),
                       void* progressState) const {
  const std::string& path = out.target();
  FdSink sink{out.fd(), {}};
  zip_error_init(&sink.error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* target = zip_source_function_create(fdSink, &sink, &err);
  zip_t* z = target == nullptr ? nullptr : zip_open_from_source(target, ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    if (target != nullptr) zip_source_free(target);
    error = "cannot write " + path + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_error_fini(&sink.error);
    return false;
  }
  zip_error_fini(&err);
  ZipPtr zip(z);
  // Files not in memory are read again for the writing.
  std::vector<Bytes> reread;
  reread.reserve(entries_.size());
  bool ok = true;
  for (const Entry& e : entries_) {
    const Bytes* data = &e.data;
    if (!e.loaded) {
      reread.emplace_back();
      if (!readFile(e, reread.back())) {
        error = damage_;
        ok = false;
        break;
      }
      data = &reread.back();
    }
    zip_source_t* src = zip_source_buffer(zip.get(), data->data(), data->size(), 0);
    zip_int64_t idx = src == nullptr ? -1
                      : e.legacyName.empty() ? zip_file_add(zip.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8)
                                             : zip_file_add(zip.get(), e.legacyName.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      if (src != nullptr) zip_source_free(src);
      error = "cannot write " + path + ": " + zip_strerror(zip.get());
      ok = false;
      break;
    }
    zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  Progress p{progress, progressState};
  if (ok && progress != nullptr) zip_register_progress_callback_with_state(zip.get(), 0.01, onZipProgress, nullptr, &p);
  if (ok) {
    zip_t* raw = zip.release();
    if (zip_close(raw) != 0) {
      error = "cannot write " + path + ": " + zip_strerror(raw);
      zip_discard(raw);
      ok = false;
    }
  }
  zip_error_fini(&sink.error);
  return ok;
}

bool OfdPackage::write(const std::string& path, std::string& error) const {
  SafeOutput out;
  return out.open(path, error) && write(out, error) && out.commit(error);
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

// The service's reading of request texts: percent-decoding as Qt does it,
// with each decoded byte traced to its raw bytes, and the masking of token
// values in message list lines.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "requesttext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<int>(size));
  std::vector<int> origin;
  const QByteArray decoded = requesttext::percentDecode(raw, &origin);
  if (decoded != QByteArray::fromPercentEncoding(raw, '%')) std::abort();
  if (origin.size() != static_cast<size_t>(decoded.size()) + 1 || origin.back() != raw.size()) std::abort();
  for (size_t i = 1; i < origin.size(); ++i)
    if (origin[i] <= origin[i - 1]) std::abort();
  // A line without any "TOKEN=" in either reading comes back as it was (the
  // line's bytes, as the service takes them, are its UTF-8).
  const QString line = QString::fromUtf8(raw);
  const QByteArray bytes = line.toUtf8();
  const QString masked = requesttext::maskTokens(line);
  if (!bytes.contains("TOKEN=") && !requesttext::percentDecode(bytes).contains("TOKEN=") && masked != line)
    std::abort();
  return 0;
}

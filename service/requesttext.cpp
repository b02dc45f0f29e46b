#include "requesttext.h"

#include <algorithm>
#include <utility>

namespace requesttext {
namespace {

constexpr char kName[] = "TOKEN=";
constexpr int kNameSize = sizeof kName - 1;

int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c;  // as Qt does: a byte that is no digit is used as it is
}

using Span = std::pair<int, int>;  // [first, last) in the raw bytes

// The value spans of every "TOKEN=" in `text`, mapped to raw offsets.
void valueSpans(const QByteArray& text, const std::vector<int>* origin, std::vector<Span>* spans) {
  int at = 0;
  while ((at = text.indexOf(kName, at)) >= 0) {
    const int start = at + kNameSize;
    int end = text.indexOf('&', start);
    if (end < 0) end = text.size();
    if (origin)
      spans->emplace_back((*origin)[static_cast<size_t>(start)], (*origin)[static_cast<size_t>(end)]);
    else
      spans->emplace_back(start, end);
    at = start;
  }
}

}  // namespace

QByteArray percentDecode(const QByteArray& raw, std::vector<int>* origin) {
  QByteArray out;
  out.reserve(raw.size());
  if (origin) {
    origin->clear();
    origin->reserve(static_cast<size_t>(raw.size()) + 1);
  }
  const int n = raw.size();
  for (int i = 0; i < n; ++i) {
    if (origin) origin->push_back(i);
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%' && i + 2 < n) {
      const int hi = nibble(static_cast<unsigned char>(raw[i + 1]));
      const int lo = nibble(static_cast<unsigned char>(raw[i + 2]));
      out.append(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else {
      out.append(static_cast<char>(c));
    }
  }
  if (origin) origin->push_back(n);
  return out;
}

QString maskTokens(const QString& line) {
  // Cheap way out for the usual line without any "%" or "TOKEN=".
  if (!line.contains(QLatin1Char('%')) && !line.contains(QLatin1String(kName))) return line;
  const QByteArray raw = line.toUtf8();
  std::vector<int> origin;
  const QByteArray decoded = percentDecode(raw, &origin);
  std::vector<Span> spans;
  valueSpans(raw, nullptr, &spans);
  valueSpans(decoded, &origin, &spans);
  if (spans.empty()) return line;
  std::sort(spans.begin(), spans.end());
  // Each span starts after a name and ends before a separator or the end, so
  // it holds whole characters; overlapping ones are hidden as one.
  QByteArray out;
  out.reserve(raw.size());
  int copied = 0;
  for (size_t i = 0; i < spans.size();) {
    const int first = spans[i].first;
    int last = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= last; ++i) last = std::max(last, spans[i].second);
    out.append(raw.constData() + copied, first - copied);
    out.append("***");
    copied = last;
  }
  out.append(raw.constData() + copied, raw.size() - copied);
  return QString::fromUtf8(out);
}

}  // namespace requesttext

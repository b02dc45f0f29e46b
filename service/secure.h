// Wiping of PIN copies held by the service.
#pragma once

#include <QByteArray>
#include <QString>
#include <openssl/crypto.h>

namespace secure {

// Overwrites the text in place and empties it. Only the caller's own copy is
// wiped, so callers move PINs around instead of sharing them.
inline void wipe(QString& s) {
  if (!s.isEmpty()) OPENSSL_cleanse(s.data(), static_cast<size_t>(s.size()) * sizeof(QChar));
  s.clear();
}

inline void wipe(QByteArray& b) {
  if (!b.isEmpty()) OPENSSL_cleanse(b.data(), static_cast<size_t>(b.size()));
  b.clear();
}

}  // namespace secure

/*
 * Builds JSON text by appending strings: compactObject joins members in the order given and passes
 * each value through escape, so a quote inside a value cannot end it early.
 */
#include "jsontext.h"

namespace jsontext {

QString escape(const QString& value) {
  QString out;
  out.reserve(value.size());
  for (const QChar c : value) {
    const ushort u = c.unicode();
    switch (u) {
      case '"': out += QLatin1String("\\\""); break;
      case '\\': out += QLatin1String("\\\\"); break;
      case '\b': out += QLatin1String("\\b"); break;
      case '\f': out += QLatin1String("\\f"); break;
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\t': out += QLatin1String("\\t"); break;
      default:
        if (u < 0x20)
          out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
          out += c;
    }
  }
  return out;
}

QString compactObject(const QVector<QPair<QString, QString>>& members) {
  QString out = QStringLiteral("{");
  for (int i = 0; i < members.size(); ++i) {
    if (i > 0) out += QLatin1Char(',');
    // Names go in unescaped, so they must hold no quote, backslash or control character.
    out += QLatin1Char('"') + members[i].first + QLatin1String("\":\"") + escape(members[i].second) +
           QLatin1Char('"');
  }
  out += QLatin1Char('}');
  return out;
}

}  // namespace jsontext

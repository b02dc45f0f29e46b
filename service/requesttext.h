// The forms in which a request names its token, shared by the command that
// takes the token and by the masking of the message list, so that what is
// hidden in the window is exactly what can be taken as the token.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace requesttext {

// Percent-decoding as "ZAMSendToken" applies it, byte for byte the same as
// QByteArray::fromPercentEncoding(raw, '%'): a "%" with at least two bytes
// after it takes those two as hexadecimal digits (bytes that are no digit go
// in as they are); everything else stays. When `origin` is given it receives,
// for each decoded byte, the offset of the raw byte it starts at, and one
// entry more holding raw.size().
QByteArray percentDecode(const QByteArray& raw, std::vector<int>* origin = nullptr);

// A message list line: every "TOKEN=" value, up to the next "&" or the end,
// shown as "***" -- both as the line stands (how "ZAMExitToken" takes it) and
// as it reads once percent-decoded (how "ZAMSendToken" takes it, names and
// separators written as escapes included).
QString maskTokens(const QString& line);

}  // namespace requesttext

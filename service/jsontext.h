// Small JSON texts written by hand, with a fixed member order and no spaces,
// as the remote seal server expects them.
#pragma once

#include <QPair>
#include <QString>
#include <QVector>

namespace jsontext {

// Escapes a value for use between double quotes in a JSON text: double quote,
// backslash and control characters. A value without them comes back unchanged.
QString escape(const QString& value);

// {"name1":"value1","name2":"value2",...} with every value escaped.
QString compactObject(const QVector<QPair<QString, QString>>& members);

}  // namespace jsontext

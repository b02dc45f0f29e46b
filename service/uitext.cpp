#include "uitext.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

namespace uitext {
namespace {

// The first interface language the user asked for that we speak decides;
// one we do not speak (German, say) gives English.
bool chooseChinese() {
  for (const QString& language : QLocale::system().uiLanguages()) {
    if (language.startsWith(QLatin1String("zh"))) return true;
    if (language.startsWith(QLatin1String("en")) || language == QLatin1String("C")) return false;
  }
  return false;
}

}  // namespace

bool chinese() {
  static const bool value = chooseChinese();
  return value;
}

QString pick(const char* english, const char* chinese_) {
  return chinese() ? QString::fromUtf8(chinese_) : QString::fromUtf8(english);
}

void install(QCoreApplication* app) {
  // Qt's own texts (the dialog buttons) in the same language as ours: in
  // Chinese for a Chinese user, Qt's English otherwise, never a third one
  // beside our English.
  if (!chinese()) return;
  auto* qt = new QTranslator(app);
  if (qt->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
               QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
    app->installTranslator(qt);
  else
    delete qt;
}

}  // namespace uitext

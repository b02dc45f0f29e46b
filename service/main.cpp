#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <cstring>

#include "mainwindow.h"
#include "oneservice.h"
#include "sealconfig.h"
#include "uitext.h"

namespace {

constexpr char kDesktopName[] = "com.morvaholdings.sealplug";

void describe(QCommandLineParser& parser) {
  QCoreApplication::setApplicationName(QStringLiteral("signsvc"));
  QCoreApplication::setApplicationVersion(QStringLiteral(SEAL_VERSION));
  parser.setApplicationDescription(
      QStringLiteral("%1 signing service: asks for the USB token PIN when a seal is placed and relays the seal "
                     "server's messages, from the desktop's tray. A second start in the same session shows the "
                     "running service's window.")
          .arg(QLatin1String(uitext::kProductName)));
  parser.addHelpOption();
  parser.addVersionOption();
}

// --help and --version need no display: answered before the GUI starts.
bool onlyText(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    for (const char* option : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
      if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

// The application icon at every size the build installed.
QIcon applicationIcon() {
  QIcon icon;
  const QDir hicolor(QStringLiteral(SEAL_INSTALL_ROOT "/entries/icons/hicolor"));
  for (const QString& size : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString file = hicolor.filePath(size + QStringLiteral("/apps/") + QLatin1String(kDesktopName) + ".png");
    if (QFileInfo(file).isFile()) icon.addFile(file);
  }
  return icon;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCommandLineParser parser;
  if (onlyText(argc, argv)) {
    QCoreApplication app(argc, argv);
    describe(parser);
    parser.process(app);  // prints and exits
  }
  QApplication app(argc, argv);
  describe(parser);
  parser.process(app);  // an unknown option ends here
  if (!parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "signsvc: Unexpected argument '%s'\n%s", qPrintable(parser.positionalArguments().first()),
                 qPrintable(QStringLiteral("Try 'signsvc --help' for more information.\n")));
    return 1;
  }
  uitext::install(&app);
  QGuiApplication::setDesktopFileName(QLatin1String(kDesktopName));
  app.setWindowIcon(applicationIcon());

  OneService one;
  QString why;
  switch (one.claim(&why)) {
    case OneService::Role::Another:
      return 0;
    case OneService::Role::Stuck:
      std::fprintf(stderr, "signsvc: %s\n", qPrintable(why));
      return 1;
    case OneService::Role::Unguarded:
      std::fprintf(stderr, "signsvc: %s; a second start will not be noticed\n", qPrintable(why));
      break;
    case OneService::Role::First:
      if (!why.isEmpty()) std::fprintf(stderr, "signsvc: %s\n", qPrintable(why));
      break;
  }
  MainWindow window;
  QObject::connect(&one, &OneService::showRequested, &window, &MainWindow::showOnRequest);
  window.show();
  return app.exec();
}

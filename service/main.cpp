#include <sys/prctl.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QSessionManager>
#include <cstdio>

#include "mainwindow.h"
#include "oneservice.h"
#include "sealconfig.h"
#include "uitext.h"

namespace {

// The application icon's name in the hicolor layout.
constexpr char kIconName[] = "com.morvaholdings.sealplug";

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
  // What QApplication takes for itself (-platform offscreen, -display :1...)
  // is no error here; it is not shown either.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display", "geometry",
                           "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "style", "stylesheet"}) {
    QCommandLineOption option(QLatin1String(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : {"reverse", "nograb", "dograb", "sync", "widgetcount", "qmljsdebugger"}) {
    QCommandLineOption option{QLatin1String(name)};
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

// The application icon at every size the build installed.
QIcon applicationIcon() {
  QIcon icon;
  const QDir hicolor(QStringLiteral(SEAL_INSTALL_ROOT "/entries/icons/hicolor"));
  for (const QString& size : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString file = hicolor.filePath(size + QStringLiteral("/apps/") + QLatin1String(kIconName) + ".png");
    if (QFileInfo(file).isFile()) icon.addFile(file);
  }
  return icon;
}

// The command line, as the other tools read theirs: help and version to
// standard output, a wrong line to standard error with status 2. Returns -1
// to go on.
int readCommandLine(const QCoreApplication& app, QCommandLineParser& parser) {
  describe(parser);
  QString error;
  if (!parser.parse(app.arguments()))
    error = parser.errorText();
  else if (!parser.positionalArguments().isEmpty())
    error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
  if (!error.isEmpty()) {
    std::fprintf(stderr, "signsvc: %s\nTry 'signsvc --help' for more information.\n", qPrintable(error));
    return 2;
  }
  if (parser.isSet(QStringLiteral("version"))) {
    std::printf("signsvc %s\n", SEAL_VERSION);
    return 0;
  }
  if (parser.isSet(QStringLiteral("help"))) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // The PIN passes through this process, and the dialog's widgets leave
  // pieces of it in freed memory that cannot be wiped: no core dump, and no
  // other process of the user reading this one's memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Read before the GUI starts, so that help, version and a wrong line need
  // no display.
  if (argc > 1) {
    QCoreApplication probe(argc, argv);
    QCommandLineParser parser;
    const int status = readCommandLine(probe, parser);
    if (status >= 0) return status;
  }
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("signsvc"));
  QCoreApplication::setApplicationVersion(QStringLiteral(SEAL_VERSION));
  uitext::install(&app);
  // The menu entry's id: on Wayland it is the window's app id, by which the
  // shell finds the entry's icon and name (Qt 5 cannot hand a window icon there).
  QGuiApplication::setDesktopFileName(QLatin1String(SEAL_DESKTOP_ID));
  app.setWindowIcon(applicationIcon());
  // The autostart entry starts the service at every login; a session manager
  // that restores the last session (X11 session management) must not start
  // it a second time, which would bring the window up.
  QObject::connect(&app, &QGuiApplication::saveStateRequest, &app,
                   [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); },
                   Qt::DirectConnection);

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

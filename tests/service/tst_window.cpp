// The window: its form, the tray icon, the one-second start-up, the two
// buttons, a port that is taken, and the ways the program ends.
#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QToolBar>
#include <QtTest>

#include "foreign.h"
#include "sealconfig.h"
#include "svctest.h"

using namespace svctest;

namespace {
// Ends a QApplication::exec() that the code under test failed to end.
struct ExecGuard {
  QTimer timer;
  ExecGuard() {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    timer.start(3000);
  }
};

QSystemTrayIcon* trayOf(MainWindow* w) { return w->findChild<QSystemTrayIcon*>(); }

void activate(MainWindow* w, QSystemTrayIcon::ActivationReason reason) {
  emit trayOf(w)->activated(reason);
}
}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void formAsDesigned() {
    MainWindow w;
    QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w.windowTitle(), QStringLiteral("同步签章服务程序"));
    QCOMPARE(w.size(), QSize(387, 228));
    auto* central = w.centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QStringLiteral("centralWidget"));
    auto* list = central->findChild<QListWidget*>(QStringLiteral("listWidget"));
    QVERIFY(list);
    QCOMPARE(list->parentWidget(), central);
    QCOMPARE(list->count(), 0);
    auto* splitter = central->findChild<QSplitter*>(QStringLiteral("splitter"));
    QVERIFY(splitter);
    QCOMPARE(splitter->parentWidget(), central);
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->count(), 2);
    auto* minimize = qobject_cast<QPushButton*>(splitter->widget(0));
    auto* quit = qobject_cast<QPushButton*>(splitter->widget(1));
    QVERIFY(minimize && quit);
    QCOMPARE(minimize->objectName(), QStringLiteral("pushButton"));
    QCOMPARE(minimize->text(), QStringLiteral("最小化"));
    QCOMPARE(quit->objectName(), QStringLiteral("pushButton_2"));
    QCOMPARE(quit->text(), QStringLiteral("退出"));
    auto* toolBar = w.findChild<QToolBar*>(QStringLiteral("mainToolBar"));
    QVERIFY(toolBar);
    QCOMPARE(w.toolBarArea(toolBar), Qt::TopToolBarArea);
    QVERIFY(toolBar->actions().isEmpty());
    QVERIFY(w.statusBar());
    QCOMPARE(w.statusBar()->objectName(), QStringLiteral("statusBar"));
  }

  // The list fills the window and the buttons keep to its lower right
  // corner, at the first size and when the user resizes it.
  void layoutFollowsTheWindow() {
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* list = w.findChild<QListWidget*>(QStringLiteral("listWidget"));
    auto* splitter = w.findChild<QSplitter*>(QStringLiteral("splitter"));
    const QWidget* central = w.centralWidget();
    for (const QSize size : {QSize(387, 228), QSize(800, 600), QSize(300, 200)}) {
      w.resize(size);
      QTRY_COMPARE(w.size(), size);
      QTRY_COMPARE(list->geometry().left(), 20);
      QCOMPARE(list->geometry().top(), 10);
      QCOMPARE(central->width() - list->geometry().right() - 1, 16);
      QVERIFY2(splitter->geometry().top() > list->geometry().bottom(), "buttons below the list");
      QCOMPARE(splitter->geometry().right(), list->geometry().right());
      QVERIFY(splitter->width() >= 160);
      QVERIFY2(central->height() - splitter->geometry().bottom() - 1 <= 12, "buttons at the bottom");
      for (QWidget* button : {splitter->widget(0), splitter->widget(1)})
        QVERIFY(button->width() > button->fontMetrics().horizontalAdvance(qobject_cast<QPushButton*>(button)->text()));
    }
    w.resize(800, 600);
    QTRY_VERIFY(list->width() > 700 && list->height() > 400);
  }

  void trayIcon() {
    MainWindow w;
    QSystemTrayIcon* tray = trayOf(&w);
    QVERIFY(tray);
    QCOMPARE(tray->parent(), &w);
    QCOMPARE(tray->toolTip(), QStringLiteral("VELTRUM"));
    QVERIFY(!tray->isVisible());
    QVERIFY(tray->contextMenu() == nullptr);
    QVERIFY(QFile::exists(QStringLiteral(SEAL_ICON_PATH)));
    QVERIFY(!tray->icon().isNull());
    QCOMPARE(QImage(QStringLiteral(SEAL_ICON_PATH)).size(), QSize(32, 32));
  }

  // The desktop entries staged below the install root start this program
  // from the menu and in the graphical login.
  void desktopEntries_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("menu") << QStringLiteral("applications");
    QTest::newRow("autostart") << QStringLiteral("autostart");
  }
  void desktopEntries() {
    QFETCH(QString, folder);
    const QString path = QStringLiteral(SEAL_INSTALL_ROOT "/entries/") + folder + QStringLiteral("/" SEAL_DESKTOP_ID ".desktop");
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QMap<QString, QString> entry;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));
    for (const QString& line : lines) {
      const int eq = line.indexOf(QLatin1Char('='));
      if (eq > 0) entry.insert(line.left(eq), line.mid(eq + 1));
    }
    QCOMPARE(entry.value("Type"), QStringLiteral("Application"));
    QCOMPARE(entry.value("Exec"), QStringLiteral(SEAL_INSTALL_ROOT "/files/bin/signsvc"));
    // The scalable one of the application's icons in the hicolor layout,
    // which the build installs at the theme's usual sizes too.
    const QString hicolor = QStringLiteral(SEAL_INSTALL_ROOT "/entries/icons/hicolor/");
    QCOMPARE(entry.value("Icon"), hicolor + QStringLiteral("scalable/apps/com.morvaholdings.sealplug.svg"));
    QVERIFY(QFileInfo(entry.value("Icon")).isFile());
    for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
      const QString icon = hicolor + QLatin1String(size) + QStringLiteral("/apps/com.morvaholdings.sealplug.png");
      const QImage image(icon);
      QVERIFY2(!image.isNull(), qPrintable(icon));
      QCOMPARE(QStringLiteral("%1x%2").arg(image.width()).arg(image.height()), QLatin1String(size));
    }
    // One name, the tray icon's, beside what it is.
    MainWindow w;
    QCOMPARE(entry.value("Name"), trayOf(&w)->toolTip());
    QCOMPARE(entry.value("GenericName[zh_CN]"), QStringLiteral("同步签章服务程序"));
    QVERIFY(QFileInfo(entry.value("Exec")).isExecutable());
    if (folder == QLatin1String("autostart")) QCOMPARE(entry.value("X-GNOME-Autostart-enabled"), QStringLiteral("true"));
  }

  // The real timer: visible for a second, then hidden behind the tray icon
  // and listening; later ticks change nothing.
  void startUp() {
    MainWindow w;
    w.setListenPort(0);
    w.show();
    QVERIFY(w.isVisible());
    QCOMPARE(w.listenPort(), quint16(0));
    QTest::qWait(700);
    QVERIFY(w.isVisible());
    QVERIFY(!trayOf(&w)->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 1500);
    QVERIFY(trayOf(&w)->isVisible());
    const quint16 port = w.listenPort();
    QVERIFY(port != 0);
    auto* server = w.findChild<QTcpServer*>();
    QCOMPARE(server->parent(), &w);
    QCOMPARE(server->serverAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
    w.showNormal();
    QTest::qWait(1100);  // second tick
    QVERIFY(w.isVisible());
    QCOMPARE(w.listenPort(), port);
    QCOMPARE(w.findChildren<QTcpServer*>().size(), 1);
    QCOMPARE(exchange(port, "hello"), QByteArray());
  }

  // The fixed port of the product.
  void listensOnServicePortByDefault() {
    // Run on its own under the port lock (see CMakeLists.txt).
    if (qgetenv("SIGNSVC_TEST_PORT9990") != "1") QSKIP("needs the port lock");
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 9990)) QSKIP("port 9990 is in use here");
    probe.close();
    MainWindow w;
    QMetaObject::invokeMethod(&w, "onTimeout", Qt::DirectConnection);
    QCOMPARE(w.listenPort(), quint16(9990));
  }

  // A second copy cannot listen: it says so, still shows its tray icon, and
  // the first copy keeps serving.
  void portTaken() {
    auto first = startService();
    MainWindow second;
    second.setListenPort(first->listenPort());
    second.show();
    QMetaObject::invokeMethod(&second, "onTimeout", Qt::DirectConnection);
    QCOMPARE(second.listenPort(), quint16(0));
    QCOMPARE(messages(&second), QStringList{"本地服务监听失败"});
    QVERIFY(trayOf(&second)->isVisible());
    QVERIFY(!second.isVisible());
    QCOMPARE(exchange(first->listenPort(), "hello"), QByteArray());
    QCOMPARE(messages(first.get()), QStringList{"hello"});
  }

  // Another user holds the port before the service starts: the service
  // cannot listen and says who holds it, in the list, the status bar and a
  // window left open.
  void portHeldByAnotherUser() {
    if (!foreign::canSwitchUser()) QSKIP("needs root to run a process under another user id");
    const quint16 port = foreign::freePort();
    foreign::Listener squatter(port);
    QVERIFY(squatter.listening());
    MainWindow w;
    w.setListenPort(port);
    w.show();
    QMetaObject::invokeMethod(&w, "onTimeout", Qt::DirectConnection);
    QCOMPARE(w.listenPort(), quint16(0));
    const QStringList lines = messages(&w);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("本地服务监听失败"));
    QVERIFY2(lines[1].startsWith(QStringLiteral("port %1 is held by another user, 65534").arg(port)), qPrintable(lines[1]));
    QVERIFY(lines[1].endsWith(QLatin1String("signing is blocked until it is freed")));
    QCOMPARE(w.statusBar()->currentMessage(), lines[1]);
    QVERIFY(w.isVisible());
    QVERIFY(trayOf(&w)->isVisible());
  }

  // The list keeps the newest lines only, oldest dropped first.
  void messageListKeepsNewest() {
    MainWindow w;
    const int total = MainWindow::kMaxMessages + 250;
    for (int i = 0; i < total; ++i)
      QMetaObject::invokeMethod(&w, "ShowMsg", Qt::DirectConnection, Q_ARG(QString, QString::number(i)));
    const QStringList lines = messages(&w);
    QCOMPARE(lines.size(), MainWindow::kMaxMessages);
    QCOMPARE(lines.first(), QString::number(total - MainWindow::kMaxMessages));
    QCOMPARE(lines.last(), QString::number(total - 1));
  }

  void trayActivation_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("shows");
    QTest::newRow("trigger") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown) << false;
  }
  void trayActivation() {
    QFETCH(int, reason);
    QFETCH(bool, shows);
    auto w = startService();
    QVERIFY(!w->isVisible());
    activate(w.get(), QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(w->isVisible(), shows);
    QCOMPARE(trayOf(w.get())->isVisible(), !shows);
    // Minimise goes back to the tray.
    w->showNormal();
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("pushButton")), Qt::LeftButton);
    QVERIFY(!w->isVisible());
    QVERIFY(trayOf(w.get())->isVisible());
    QVERIFY(w->listenPort() != 0);
  }

  // "退出" closes the listener, says so and ends the program.
  void quitButton() {
    auto w = startService();
    const quint16 port = w->listenPort();
    w->showNormal();
    bool exited = false;
    ExecGuard guard;
    QTimer::singleShot(0, w.get(), [&] {
      QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("pushButton_2")), Qt::LeftButton);
    });
    exited = QApplication::exec() == 0;
    QVERIFY(exited);
    QVERIFY(!w->isVisible());
    QCOMPARE(messages(w.get()), QStringList{"local server shut down"});
    QCOMPARE(w->listenPort(), quint16(0));
    AsyncClient refused(port, "hello");
    QVERIFY(refused.wait());
    QVERIFY(!refused.connected());
  }

  // "退出" before the first tick: nothing to close, the message, the end.
  void quitBeforeFirstTick() {
    MainWindow w;
    w.show();
    QTimer::singleShot(0, &w, [&] { QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pushButton_2")), Qt::LeftButton); });
    ExecGuard guard;
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(messages(&w), QStringList{"local server shut down"});
  }

  // Closing the window through the window system ends the program too.
  void closingWindowQuits() {
    auto w = startService();
    w->showNormal();
    QTimer::singleShot(0, w.get(), [&] { w->close(); });
    ExecGuard guard;
    QCOMPARE(QApplication::exec(), 0);
  }

  // Hiding (minimise, start-up) never ends it, and PIN dialogs are windows of
  // their own: the automatic quit on the last closed window is off.
  void hidingDoesNotQuit() {
    auto w = startService();
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    QVERIFY(!QCoreApplication::isQuitLockEnabled());
    QVERIFY(runInExec([&] {
      w->showNormal();
      QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("pushButton")), Qt::LeftButton);
      QTest::qWait(100);
    }));
  }

  // Every line reported is kept, in order.
  void messageListKeepsEverything() {
    auto w = startService();
    for (int i = 0; i < 50; ++i) exchange(w->listenPort(), "line " + QByteArray::number(i));
    const QStringList lines = messages(w.get());
    QCOMPARE(lines.size(), 50);
    QCOMPARE(lines.first(), QStringLiteral("line 0"));
    QCOMPARE(lines.last(), QStringLiteral("line 49"));
  }
};

QTEST_MAIN(WindowTest)
#include "tst_window.moc"

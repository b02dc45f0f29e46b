// The PIN dialog: found as the active modal widget and typed into, cancelled,
// reopened after an empty confirmation, other requests served while it is
// open, and two overlapping dialogs. Everything runs inside the application's
// event loop, where an automatic quit on the last closed window would show.
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTcpSocket>
#include <QtTest>

#include "svctest.h"

using namespace svctest;

namespace {
const QString kAsked = QStringLiteral("A program asks for the USB token PIN to place a seal.");
const QString kGone = QStringLiteral("The program that asked for the PIN no longer waits; the PIN dialog was closed.");
}  // namespace

class PinTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<MainWindow> w;
  std::unique_ptr<DialogScript> dialogs;

  QSystemTrayIcon* tray() const { return w->findChild<QSystemTrayIcon*>(); }
  QByteArray ask() { return exchange(w->listenPort(), "InputPINDlg"); }

 private slots:
  void init() {
    w = startService();
    QVERIFY(w->listenPort() != 0);
    QTRY_VERIFY(!w->isVisible());
    dialogs = std::make_unique<DialogScript>();
  }
  void cleanup() {
    QCOMPARE(dialogs->unexpected(), 0);
    dialogs.reset();
    w.reset();
  }

  void dialogAsSpecified() {
    dialogs->add([this](QInputDialog* d) {
      QCOMPARE(d->windowTitle(), QStringLiteral("请输入USBKEY的PIN码"));
      QCOMPARE(d->labelText(), QStringLiteral("PIN:"));
      QCOMPARE(d->textEchoMode(), QLineEdit::Password);
      QCOMPARE(d->findChild<QLineEdit*>()->echoMode(), QLineEdit::Password);
      // What an input method is told about the field: a secret.
      const auto hints = Qt::InputMethodHints(d->findChild<QLineEdit*>()->inputMethodQuery(Qt::ImHints).toInt());
      QVERIFY(hints.testFlag(Qt::ImhHiddenText));
      QVERIFY(hints.testFlag(Qt::ImhSensitiveData));
      QVERIFY(hints.testFlag(Qt::ImhNoPredictiveText));
      QCOMPARE(d->textValue(), QString());
      QVERIFY(d->parentWidget() == nullptr);
      QVERIFY(d->isModal());
      // The window comes up with the dialog, the tray icon goes.
      QVERIFY(w->isVisible());
      QVERIFY(!tray()->isVisible());
      DialogScript::typeAndConfirm(QStringLiteral("1234"))(d);
    });
    QVERIFY(runInExec([this] { QCOMPARE(ask(), QByteArray("1234")); }));
    QVERIFY(!w->isVisible());
    QVERIFY(tray()->isVisible());
    // The PIN is nowhere in the window; the request is told in words.
    QCOMPARE(messages(w.get()), QStringList{kAsked});
  }

  // The reply is the PIN exactly as typed, or the cancellation word.
  void replies_data() {
    QTest::addColumn<QStringList>("typed");  // one entry per dialog; "<esc>" cancels
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("pin") << QStringList{"12345678"} << QByteArray("12345678");
    QTest::newRow("spaces kept") << QStringList{" a b "} << QByteArray(" a b ");
    QTest::newRow("one character") << QStringList{"x"} << QByteArray("x");
    QTest::newRow("cancelled") << QStringList{"<esc>"} << QByteArray("USERCANCELED");
    QTest::newRow("empty reopens") << QStringList{"", "", "4321"} << QByteArray("4321");
    QTest::newRow("empty then cancel") << QStringList{"", "<esc>"} << QByteArray("USERCANCELED");
    // The reply goes out as Latin-1: what it cannot hold arrives as "?".
    QTest::newRow("beyond Latin-1") << QStringList{QStringLiteral("密码1é")} << QByteArray("??1\xe9");
  }
  void replies() {
    QFETCH(QStringList, typed);
    QFETCH(QByteArray, reply);
    for (const QString& t : typed)
      dialogs->add(t == QLatin1String("<esc>") ? DialogScript::cancel() : DialogScript::typeAndConfirm(t));
    QVERIFY(runInExec([&] { QCOMPARE(ask(), reply); }));
    QCOMPARE(dialogs->handled(), typed.size());
    QCOMPARE(messages(w.get()), QStringList{kAsked});
  }

  void otherRequestsServedWhileOpen() {
    SealServer seal;
    seal.setDefaultAnswer("{\"COM\":1,\"DATA\":\"list\"}");
    const quint16 port = w->listenPort();
    const QByteArray handOver = "ZAMSendToken?TOKEN=" +
                                payload("{\"TOKEN\":\"t\",\"SERVERIP\":\"127.0.0.1\",\"SERVERPORT\":\"" +
                                        QByteArray::number(seal.port()) + "\"}") +
                                "&";
    dialogs->add([&](QInputDialog* d) {
      QCOMPARE(exchange(port, handOver), QByteArray());
      QCOMPARE(exchange(port, "GetSealList?"), QByteArray("list"));
      QCOMPARE(exchange(port, "ZAMKeepToken"), QByteArray());
      QVERIFY(d->isVisible());
      DialogScript::typeAndConfirm(QStringLiteral("pin1"))(d);
    });
    QVERIFY(runInExec([&] { QCOMPARE(ask(), QByteArray("pin1")); }));
    QCOMPARE(seal.connections(), 2);
  }

  // Two dialogs open at once, answered in either order: each reply goes to
  // its own client, the program does not quit when the last dialog closes,
  // and it goes on serving.
  void overlappingDialogs_data() {
    QTest::addColumn<bool>("firstAnsweredFirst");
    QTest::newRow("inner dialog answered first") << false;
    QTest::newRow("outer dialog answered first") << true;
  }
  void overlappingDialogs() {
    QFETCH(bool, firstAnsweredFirst);
    const quint16 port = w->listenPort();
    std::unique_ptr<AsyncClient> second;
    QPointer<QInputDialog> outer;
    dialogs->add([&](QInputDialog* d) {
      outer = d;
      second = std::make_unique<AsyncClient>(port, "InputPINDlg");
    });
    dialogs->add([&](QInputDialog* inner) {
      QVERIFY(outer && outer->isVisible());
      if (firstAnsweredFirst) DialogScript::typeAndConfirm(QStringLiteral("outer"))(outer);
      // The outer dialog stays on screen until the inner one is done.
      QTimer::singleShot(100, inner, [inner] { DialogScript::typeAndConfirm(QStringLiteral("inner"))(inner); });
      if (!firstAnsweredFirst)
        QTimer::singleShot(300, qApp, [&] {
          QVERIFY(outer);
          DialogScript::typeAndConfirm(QStringLiteral("outer"))(outer);
        });
    });
    QVERIFY(runInExec([&] {
      QCOMPARE(ask(), QByteArray("outer"));
      QVERIFY(second);
      QVERIFY(second->wait());
      QCOMPARE(second->reply(), QByteArray("inner"));
      QCOMPARE(exchange(port, "ZAMKeepToken"), QByteArray());
    }));
    QCOMPARE(dialogs->handled(), 2);
    QVERIFY(!w->isVisible());
    QVERIFY(tray()->isVisible());
    // Still serving after the quit check ran.
    QCOMPARE(exchange(port, "hello"), QByteArray());
  }

  // A client that leaves while its request is in the dialog (the reader gave
  // up after its 20 s): the dialog closes at once with a line in the list,
  // nothing is written, the connection is released and the service goes on.
  // Also after more bytes than the service's read buffer holds.
  void clientLeavesDuringDialog_data() {
    QTest::addColumn<QByteArray>("more");
    QTest::newRow("request only") << QByteArray();
    QTest::newRow("more bytes than the read buffer") << QByteArray(4 * MainWindow::kMaxRequestBytes, 'x');
  }
  void clientLeavesDuringDialog() {
    QFETCH(QByteArray, more);
    std::atomic<bool> leave{false};
    AsyncClient::Options options;
    options.leaveWhen = &leave;
    options.secondPart = more;
    std::unique_ptr<AsyncClient> client;
    QPointer<QInputDialog> dialog;
    dialogs->add([&](QInputDialog* d) {
      dialog = d;
      // After the client's second part, sent 300 ms after its request.
      QTimer::singleShot(more.isEmpty() ? 0 : 800, [&leave] { leave = true; });
    });
    QVERIFY(runInExec([&] {
      client = std::make_unique<AsyncClient>(w->listenPort(), "InputPINDlg", options);
      QTRY_COMPARE(dialogs->handled(), 1);
      QVERIFY(client->wait());
      QTRY_VERIFY(!dialog);
      QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
    }));
    QCOMPARE(messages(w.get()), (QStringList{kAsked, kGone}));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(!w->isVisible());
    QVERIFY(tray()->isVisible());
    QCOMPARE(exchange(w->listenPort(), "ZAMKeepToken"), QByteArray());
  }
};

QTEST_MAIN(PinTest)
#include "tst_pin.moc"

// The window and the PIN dialog in the user's language: run once under a
// Chinese and once under the C locale (SIGNSVC_TEST_LANGUAGE says which),
// the dialog's buttons read back from the open dialog.
#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QPushButton>
#include <QtTest>

#include "svctest.h"
#include "uitext.h"

using namespace svctest;

class LocaleTest : public QObject {
  Q_OBJECT

 private:
  bool chinese() const { return qEnvironmentVariable("SIGNSVC_TEST_LANGUAGE") == QLatin1String("zh"); }

 private slots:
  void initTestCase() {
    QVERIFY(qEnvironmentVariableIsSet("SIGNSVC_TEST_LANGUAGE"));
    uitext::install(qApp);
    QCOMPARE(uitext::chinese(), chinese());
  }

  void dialogInOneLanguage() {
    std::unique_ptr<MainWindow> w = startService();
    QVERIFY(w->listenPort() != 0);
    DialogScript dialogs;
    QStringList buttons;
    QString title;
    dialogs.add([&](QInputDialog* d) {
      title = d->windowTitle();
      auto* box = d->findChild<QDialogButtonBox*>();
      QVERIFY(box);
      for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) buttons << box->button(which)->text();
      DialogScript::cancel()(d);
    });
    QVERIFY(runInExec([&] { QCOMPARE(exchange(w->listenPort(), "InputPINDlg"), QByteArray("USERCANCELED")); }));
    QCOMPARE(dialogs.handled(), 1);
    // Qt's own buttons follow the locale; the texts the service fixes stay.
    QCOMPARE(buttons, chinese() ? (QStringList{"确定", "取消"}) : (QStringList{"OK", "Cancel"}));
    QCOMPARE(title, QStringLiteral("请输入USBKEY的PIN码"));
    QCOMPARE(w->findChild<QPushButton*>(QStringLiteral("pushButton"))->text(), QStringLiteral("最小化"));
    QCOMPARE(w->findChild<QPushButton*>(QStringLiteral("pushButton_2"))->text(), QStringLiteral("退出"));
    // The service's own line in the same language.
    QCOMPARE(messages(w.get()),
             QStringList{chinese() ? QStringLiteral("程序请求输入USBKEY的PIN码以签章。")
                                   : QStringLiteral("A program asks for the USB token PIN to place a seal.")});
  }
};

QTEST_MAIN(LocaleTest)
#include "tst_locale.moc"

#include "mainwindow.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHostAddress>
#include <QIcon>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLibrary>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <vector>

#include "jsontext.h"
#include "peerowner.h"
#include "sealconfig.h"
#include "secure.h"
#include "ui_mainwindow.h"

namespace {

constexpr quint16 kServicePort = 9990;
constexpr int kAnswerBufferSize = 10240;
const char kPinTitle[] = "请输入USBKEY的PIN码";
const char kCancelled[] = "USERCANCELED";

using SendAndRecvExFn = int (*)(const char* ip, int port, const char* msg, char* out);

// Text of a byte string up to its first zero byte, as UTF-8.
QString utf8UpToZero(const QByteArray& bytes) {
  const int zero = bytes.indexOf('\0');
  return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

// The value of `name` (e.g. "TOKEN="): from after the name to before the next
// "&". A value without its closing "&" does not count.
bool findParameter(const QString& text, const QString& name, QString* value) {
  const int at = text.indexOf(name);
  if (at < 0) return false;
  const int start = at + name.size();
  const int end = text.indexOf(QLatin1Char('&'), at);
  if (end < 0) return false;
  *value = text.mid(start, end - start);
  return true;
}

// Token values never show in the window.
QString maskTokens(QString s) {
  static const QString name = QStringLiteral("TOKEN=");
  int at = 0;
  while ((at = s.indexOf(name, at)) >= 0) {
    const int start = at + name.size();
    int end = s.indexOf(QLatin1Char('&'), start);
    if (end < 0) end = s.size();
    s.replace(start, end - start, QStringLiteral("***"));
    at = start + 3;
  }
  return s;
}

// Payload of a parameter: base64 of a JSON document.
QJsonDocument decodePayload(const QString& parameter, QByteArray* decoded, bool* valid) {
  *decoded = QByteArray::fromBase64(parameter.toLatin1());
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(*decoded, &error);
  *valid = error.error == QJsonParseError::NoError;
  return doc;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      m_listenPort(kServicePort),
      m_netLibPath(QStringLiteral(SEAL_NETLIB_PATH)) {
  ui->setupUi(this);

  // PIN dialogs are windows of their own; when the last of them closes while
  // the main window is hidden the program must go on serving. Only "退出" and
  // closing the main window end it (closeEvent). Qt 5 also quits from a
  // closing dialog through its quit-lock check, which ignores the first
  // setting, so that one is turned off too.
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setQuitLockEnabled(false);

  m_trayIcon = new QSystemTrayIcon(this);
  m_trayIcon->setToolTip(QStringLiteral("VELTRUM"));
  m_trayIcon->setIcon(QIcon(QStringLiteral(SEAL_ICON_PATH)));
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::ShowMe);

  m_tickCount = 0;
  m_timer = new QTimer(this);
  connect(m_timer, &QTimer::timeout, this, &MainWindow::onTimeout);
  m_timer->start(1000);
}

MainWindow::~MainWindow() = default;

quint16 MainWindow::listenPort() const { return m_server && m_server->isListening() ? m_server->serverPort() : 0; }

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) QCoreApplication::quit();
}

void MainWindow::onTimeout() {
  ++m_tickCount;
  if (m_tickCount != 1) return;
  hide();
  m_server = new QTcpServer(this);
  if (m_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), m_listenPort)) {
    connect(m_server, &QTcpServer::newConnection, m_server, [this] { onNewConnection(); });
  } else {
    ShowMsg(QStringLiteral("本地服务监听失败"));
  }
  m_trayIcon->show();
}

void MainWindow::ShowMe(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  showNormal();
  m_trayIcon->hide();
}

void MainWindow::on_pushButton_clicked() {
  hide();
  m_trayIcon->show();
}

void MainWindow::on_pushButton_2_clicked() {
  if (m_server) m_server->close();
  ShowMsg(QStringLiteral("local server shut down"));
  close();
}

void MainWindow::ShowMsg(QString s) {
  ui->listWidget->insertItem(ui->listWidget->count(), maskTokens(s));
}

void MainWindow::onNewConnection() {
  while (QTcpSocket* socket = m_server->nextPendingConnection()) {
    // Any local user can reach 127.0.0.1; only the user's own programs may ask
    // for the PIN or redirect the relay. Another user's connection is closed
    // unread.
    uid_t owner = 0;
    const bool known = peerowner::findOwner({socket->peerAddress(), socket->peerPort()},
                                            {socket->localAddress(), socket->localPort()}, &owner);
    if (!known || owner != geteuid()) {
      ShowMsg(known ? QStringLiteral("refused a connection of user %1").arg(owner)
                    : QStringLiteral("refused a connection of an unknown user"));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onRequest(socket); });
    // A client that goes away without a request leaves nothing behind.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void MainWindow::onRequest(QTcpSocket* socket) {
  // One request per connection. Dropping the connections first also keeps the
  // socket alive while its request waits in the PIN dialog, even if the client
  // goes away meanwhile.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  QByteArray request = socket->readAll();
  QString reply;
  if (!request.isEmpty()) reply = DoIt(request);
  if (!reply.isEmpty() && socket->state() == QAbstractSocket::ConnectedState) {
    QByteArray bytes = reply.toLatin1();
    socket->write(bytes);
    socket->flush();
    secure::wipe(bytes);
  }
  secure::wipe(reply);
  socket->close();
  socket->deleteLater();
}

QString MainWindow::GetJsonValue(const QString& json, const QString& key) {
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
  if (!doc.isObject()) return QString();
  const QJsonValue v = doc.object().value(key);
  return v.isString() ? v.toString() : QString();
}

QString MainWindow::DoIt(const QByteArray& request) {
  const QString text = utf8UpToZero(request);
  ShowMsg(text);

  if (text.contains(QLatin1String("SetSignInfo?"))) return setSignInfo(text);
  if (text.contains(QLatin1String("ZAMKeepToken"))) return QString();
  if (text.contains(QLatin1String("ZAMSendToken"))) return sendToken(text);
  if (text.contains(QLatin1String("GetSealList?"))) return getSealList();
  if (text.contains(QLatin1String("InputPINDlg"))) return askPin();
  if (text.contains(QLatin1String("CleanSignInfo"))) {
    m_serverAddress.clear();
    return QString();
  }
  if (text.contains(QLatin1String("ZAMExitToken"))) return exitToken(text);
  if (text.contains(QLatin1String("{\"COM"))) {
    ShowMsg(QStringLiteral("COM:") + GetJsonValue(text, QStringLiteral("COM")));
    return QString();
  }
  return QString();
}

bool MainWindow::takeParameter(const QString& text, const QString& name, QString* parameter) {
  if (!findParameter(text, name, parameter)) {
    ShowMsg(text);
    return false;
  }
  m_tokenId = *parameter;
  return true;
}

QString MainWindow::setSignInfo(const QString& text) {
  QString parameter;
  if (!takeParameter(text, QStringLiteral("CURQUERYID="), &parameter)) return QString();
  QByteArray decoded;
  bool valid = false;
  const QJsonObject payload = decodePayload(parameter, &decoded, &valid).object();
  if (!valid) {
    ShowMsg(utf8UpToZero(decoded));
    return QString();
  }
  if (payload.contains(QLatin1String("CURQUERYID"))) m_tokenId = payload.value(QLatin1String("CURQUERYID")).toString();
  if (payload.contains(QLatin1String("DEVURL"))) m_serverAddress = payload.value(QLatin1String("DEVURL")).toString();
  return QString();
}

QString MainWindow::sendToken(const QString& text) {
  const QString decodedText = utf8UpToZero(QByteArray::fromPercentEncoding(text.toUtf8(), '%'));
  QString parameter;
  if (!takeParameter(decodedText, QStringLiteral("TOKEN="), &parameter)) return QString();
  QByteArray decoded;
  bool valid = false;
  const QJsonObject payload = decodePayload(parameter, &decoded, &valid).object();
  if (!valid) return QString();
  if (payload.contains(QLatin1String("TOKEN"))) m_tokenId = payload.value(QLatin1String("TOKEN")).toString();
  if (payload.contains(QLatin1String("SERVERIP")))
    m_serverAddress = payload.value(QLatin1String("SERVERIP")).toString();
  if (payload.contains(QLatin1String("SERVERPORT"))) {
    bool ok = false;
    const int port = payload.value(QLatin1String("SERVERPORT")).toString().toInt(&ok, 10);
    m_serverPort = ok ? port : 0;
  }
  SendAndRecv(jsontext::compactObject({{QStringLiteral("COMCONTENT"), QStringLiteral("0")},
                                       {QStringLiteral("TOKEN"), parameter}}));
  return QString();
}

QString MainWindow::getSealList() {
  if (m_tokenId.isEmpty() || m_serverAddress.isEmpty()) return QString();
  const QString answer = SendAndRecv(
      jsontext::compactObject({{QStringLiteral("COM"), QStringLiteral("1")}, {QStringLiteral("TOKENID"), m_tokenId}}));
  if (answer.isEmpty()) return QString();
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(answer.toLocal8Bit(), &error);
  if (error.error != QJsonParseError::NoError) return answer;
  const QJsonObject obj = doc.object();
  const QJsonValue com = obj.value(QLatin1String("COM"));
  if (com.isDouble() && com.toDouble() == 1 && obj.contains(QLatin1String("DATA")))
    return obj.value(QLatin1String("DATA")).toString();
  return QString();
}

QString MainWindow::exitToken(const QString& text) {
  QString parameter;
  if (!takeParameter(text, QStringLiteral("TOKEN="), &parameter)) return QString();
  SendAndRecv(
      jsontext::compactObject({{QStringLiteral("COM"), QStringLiteral("0")}, {QStringLiteral("TOKENID"), parameter}}));
  m_tokenId.clear();
  return QString();
}

QString MainWindow::askPin() {
  showNormal();
  m_trayIcon->hide();
  QString pin;
  bool ok = false;
  do {
    secure::wipe(pin);
    pin = QInputDialog::getText(nullptr, QString::fromUtf8(kPinTitle), QStringLiteral("PIN:"), QLineEdit::Password,
                                QString(), &ok, Qt::WindowFlags(), Qt::ImhNone);
  } while (ok && pin.isEmpty());
  m_trayIcon->show();
  hide();
  if (!ok) {
    secure::wipe(pin);
    return QString::fromLatin1(kCancelled);
  }
  return pin;
}

QString MainWindow::SendAndRecv(const QString& text) {
  const QString envelope = jsontext::compactObject(
      {{QStringLiteral("TOKENID"), m_tokenId}, {QStringLiteral("COMCONTENT"), QString::fromLatin1(text.toLocal8Bit().toBase64())}});
  if (m_serverAddress.isEmpty() || m_tokenId.isEmpty()) return QString();

  QLibrary netlib(m_netLibPath);
  if (!netlib.load()) return QString();
  const auto sendAndRecvEx = reinterpret_cast<SendAndRecvExFn>(netlib.resolve("SendAndRecvEx"));
  if (!sendAndRecvEx) {
    netlib.unload();
    return QString();
  }
  std::vector<char> answer(kAnswerBufferSize, '\0');
  const int rc = sendAndRecvEx(m_serverAddress.toLatin1().constData(), m_serverPort,
                               envelope.toLatin1().constData(), answer.data());
  netlib.unload();
  if (rc != 0) return QString();
  answer.back() = '\0';
  return QString::fromUtf8(answer.data());
}

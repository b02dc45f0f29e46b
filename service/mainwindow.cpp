#include "mainwindow.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QHostAddress>
#include <QIcon>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jsontext.h"
#include "peerowner.h"
#include "requesttext.h"
#include "sealconfig.h"
#include "secure.h"
#include "sockdiag.h"
#include "ui_mainwindow.h"
#include "uitext.h"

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

// Payload of a parameter: base64 of a JSON document.
QJsonDocument decodePayload(const QString& parameter, QByteArray* decoded, bool* valid) {
  *decoded = QByteArray::fromBase64(parameter.toLatin1());
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(*decoded, &error);
  *valid = error.error == QJsonParseError::NoError;
  return doc;
}

// The answer of one relay, posted by its thread to the window.
class RelayAnswer : public QEvent {
 public:
  static QEvent::Type type() {
    static const int t = QEvent::registerEventType();
    return static_cast<QEvent::Type>(t);
  }
  RelayAnswer(quint64 id, QString answer) : QEvent(type()), id(id), answer(std::move(answer)) {}
  const quint64 id;
  const QString answer;
};

// The network call itself, on a relay thread: nothing of the window is
// touched here.
// The library is loaded by path for each relay with the system loader itself:
// QLibrary's own load count is not safe across threads (one relay unloading
// while another loads it could leave the second without the function), the
// loader's is.
QString relay(const QString& libraryPath, const QByteArray& address, int port, const QByteArray& envelope) {
  struct Library {
    void* handle;
    ~Library() {
      if (handle != nullptr) dlclose(handle);
    }
  } netlib{dlopen(QFile::encodeName(libraryPath).constData(), RTLD_NOW | RTLD_LOCAL)};
  if (netlib.handle == nullptr) return QString();
  const auto sendAndRecvEx = reinterpret_cast<SendAndRecvExFn>(dlsym(netlib.handle, "SendAndRecvEx"));
  if (!sendAndRecvEx) return QString();
  std::vector<char> answer(kAnswerBufferSize, '\0');
  const int rc = sendAndRecvEx(address.constData(), port, envelope.constData(), answer.data());
  if (rc != 0) return QString();
  answer.back() = '\0';
  return QString::fromUtf8(answer.data());
}

QString userName(uid_t uid) {
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return QString();
  return QString::fromLocal8Bit(pw.pw_name);
}

}  // namespace

// Where a relay thread may post its answer; closed when the window goes, so
// a relay that outlives it answers nobody.
struct MainWindow::RelayGate {
  std::mutex mutex;
  QObject* receiver;
};

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      m_listenPort(kServicePort),
      m_netLibPath(QStringLiteral(SEAL_NETLIB_PATH)),
      m_relayGate(std::make_shared<RelayGate>()) {
  m_relayGate->receiver = this;
  m_clock.start();
  ui->setupUi(this);

  // PIN dialogs are windows of their own; when the last of them closes while
  // the main window is hidden the program must go on serving. Only "退出" and
  // closing the main window end it (closeEvent). Qt 5 also quits from a
  // closing dialog through its quit-lock check, which ignores the first
  // setting, so that one is turned off too.
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setQuitLockEnabled(false);

  m_trayIcon = new QSystemTrayIcon(this);
  m_trayIcon->setToolTip(QLatin1String(uitext::kProductName));
  m_trayIcon->setIcon(QIcon(QStringLiteral(SEAL_ICON_PATH)));
  connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::ShowMe);

  m_tickCount = 0;
  m_timer = new QTimer(this);
  connect(m_timer, &QTimer::timeout, this, &MainWindow::onTimeout);
  m_timer->start(1000);
}

MainWindow::~MainWindow() {
  {
    std::lock_guard<std::mutex> lock(m_relayGate->mutex);
    m_relayGate->receiver = nullptr;
  }
  // The connections go before the bookkeeping they report to.
  delete m_server;
  m_server = nullptr;
}

quint16 MainWindow::listenPort() const { return m_server && m_server->isListening() ? m_server->serverPort() : 0; }

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) QCoreApplication::quit();
}

void MainWindow::onTimeout() {
  ++m_tickCount;
  // The start-up timer keeps ticking; it also ends silent connections.
  closeSilentConnections();
  if (m_tickCount != 1) return;
  hide();
  m_server = new QTcpServer(this);
  if (m_server->listen(QHostAddress(QStringLiteral("127.0.0.1")), m_listenPort)) {
    connect(m_server, &QTcpServer::newConnection, m_server, [this] { onNewConnection(); });
  } else {
    ShowMsg(QStringLiteral("本地服务监听失败"));
    reportPortHolder();
  }
  m_trayIcon->show();
  if (m_showRequested) showOnRequest();
}

void MainWindow::showOnRequest() {
  // Within the first second the window is still up; it stays up then.
  m_showRequested = m_tickCount == 0;
  showNormal();
  raise();
  activateWindow();
  m_trayIcon->hide();
}

// Another user on the service's port receives the PIN requests meant for
// this one (the plug-in refuses to send them there); the user must know.
void MainWindow::reportPortHolder() {
  uid_t holder = 0;
  if (m_listenPort == 0 || sockdiag::loopbackListenerOwner(m_listenPort, &holder) != sockdiag::Result::Found ||
      holder == geteuid())
    return;
  const QString name = userName(holder);
  const QString text = uitext::pick("port %1 is held by another user, %2%3: signing is blocked until it is freed",
                                    "端口%1被另一个用户%2%3占用：释放之前无法签章")
                           .arg(m_listenPort)
                           .arg(holder)
                           .arg(name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name));
  ShowMsg(text);
  statusBar()->showMessage(text);
  showNormal();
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
  // The newest lines only, so that a long run or a flood of refused
  // connections holds bounded memory.
  QListWidget* list = ui->listWidget;
  while (list->count() >= kMaxMessages) delete list->takeItem(0);
  list->insertItem(list->count(), requesttext::maskTokens(s));
}

void MainWindow::onNewConnection() {
  while (QTcpSocket* socket = m_server->nextPendingConnection()) {
    // Any local user can reach 127.0.0.1; only the user's own programs may ask
    // for the PIN or redirect the relay. Another user's connection is closed
    // unread.
    uid_t owner = 0;
    const bool known = peerowner::findOwner({socket->peerAddress(), socket->peerPort()},
                                            {socket->localAddress(), socket->localPort()}, &owner);
    QString refusal;
    if (!known)
      refusal = uitext::pick("refused a connection of an unknown user", "已拒绝一个未知用户的连接");
    else if (owner != geteuid())
      refusal = uitext::pick("refused a connection of user %1", "已拒绝用户%1的连接").arg(owner);
    else if (m_connectionsPerUser.value(owner) >= kMaxConnectionsPerUser)
      refusal = uitext::pick("refused a connection of user %1: too many open", "已拒绝用户%1的连接：打开的连接过多")
                    .arg(owner);
    if (!refusal.isEmpty()) {
      ShowMsg(refusal);
      socket->abort();
      socket->deleteLater();
      continue;
    }
    m_connections.insert(socket, Connection{owner, false, m_clock.elapsed()});
    ++m_connectionsPerUser[owner];
    // The request is what the first read brings, up to the bound; the socket
    // never buffers more than that, also while the request waits in the PIN
    // dialog.
    socket->setReadBufferSize(kMaxRequestBytes);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onRequest(socket); });
    // A client that goes away without a request leaves nothing behind.
    connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { release(socket); });
    // Nor does one that stays without sending (closeSilentConnections).
  }
}

void MainWindow::closeSilentConnections() {
  const qint64 now = m_clock.elapsed();
  QList<QTcpSocket*> silent;
  for (auto it = m_connections.constBegin(); it != m_connections.constEnd(); ++it) {
    if (it->requested || now - it->acceptedMs < kRequestTimeoutMs) continue;
    // A request that has arrived but waits for a busy event loop is served.
    int waiting = 0;
    QTcpSocket* socket = it.key();
    if (socket->bytesAvailable() == 0 &&
        (ioctl(static_cast<int>(socket->socketDescriptor()), FIONREAD, &waiting) != 0 || waiting == 0))
      silent.append(socket);
  }
  for (QTcpSocket* socket : silent) release(socket);
}

void MainWindow::release(QTcpSocket* socket) {
  const auto it = m_connections.find(socket);
  if (it == m_connections.end()) return;
  const uid_t owner = it->owner;
  m_connections.erase(it);
  if (--m_connectionsPerUser[owner] <= 0) m_connectionsPerUser.remove(owner);
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->close();  // a written reply still goes out
  socket->deleteLater();
}

void MainWindow::onRequest(QTcpSocket* socket) {
  // One request per connection. Dropping the connections first also keeps the
  // socket alive while its request waits in the PIN dialog or for a relay,
  // even if the client goes away meanwhile.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  const auto it = m_connections.find(socket);
  if (it != m_connections.end()) it->requested = true;
  const QByteArray request = socket->read(kMaxRequestBytes);
  QPointer<QTcpSocket> guard(socket);
  const Reply answer = [this, guard](QString reply) {
    QTcpSocket* s = guard.data();
    if (!s) return;
    // A client that left gets nothing.
    if (!reply.isEmpty() && s->state() == QAbstractSocket::ConnectedState) {
      QByteArray bytes = reply.toLatin1();
      // Straight to the kernel, which takes a reply of this size at once: a
      // copy in the socket's write buffer would be freed unwiped, and the
      // reply may be the PIN. Only what the kernel leaves goes through it.
      const ssize_t sent = ::send(static_cast<int>(s->socketDescriptor()), bytes.constData(),
                                  static_cast<size_t>(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      const qint64 done = sent > 0 ? sent : 0;
      if (done < bytes.size()) {
        s->write(bytes.constData() + done, bytes.size() - done);
        s->flush();
      }
      secure::wipe(bytes);
    }
    secure::wipe(reply);
    release(s);
  };
  if (request.isEmpty()) return answer(QString());
  QTcpSocket* const outer = m_requester;
  m_requester = socket;
  DoIt(request, answer);
  m_requester = outer;
}

QString MainWindow::GetJsonValue(const QString& json, const QString& key) {
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
  if (!doc.isObject()) return QString();
  const QJsonValue v = doc.object().value(key);
  return v.isString() ? v.toString() : QString();
}

void MainWindow::DoIt(const QByteArray& request, Reply reply) {
  const QString text = utf8UpToZero(request);
  // The commands in the order they are recognised; the first keyword found
  // anywhere in the text wins. The list tells the user in words what was
  // asked, followed by the request (tokens masked) for the developers of
  // the clients, except for the PIN request, which the user meets every
  // day; a text that is no command is shown as it came.
  enum Command { SetSignInfo, KeepToken, SendToken, GetSealList, InputPin, CleanSignInfo, ExitToken, JsonObject, None };
  static const struct {
    const char* keyword;
    const char* english;
    const char* chinese;
  } kCommands[] = {
      {"SetSignInfo?", "A program sets the seal server's address and the query for signing",
       "程序设置签章服务器地址和查询编号"},
      {"ZAMKeepToken", "A program keeps its token session", "程序保持令牌会话"},
      {"ZAMSendToken", "A program hands over its token and the seal server's address", "程序交来令牌和签章服务器地址"},
      {"GetSealList?", "A program asks the seal server for the list of seals", "程序向签章服务器查询印章列表"},
      {"InputPINDlg", "A program asks for the USB token PIN to place a seal", "程序请求输入USBKEY的PIN码以签章"},
      {"CleanSignInfo", "A program clears the seal server's address", "程序清除签章服务器地址"},
      {"ZAMExitToken", "A program releases its token at the seal server", "程序在签章服务器释放令牌"},
      {"{\"COM", "A program sends a notice", "程序发来一条通知"},
  };
  int command = None;
  for (int i = 0; i < None && command == None; ++i)
    if (text.contains(QLatin1String(kCommands[i].keyword))) command = i;
  if (command == None)
    ShowMsg(text);
  else if (command == InputPin)
    ShowMsg(uitext::pick(kCommands[command].english, kCommands[command].chinese) + uitext::pick(".", "。"));
  else
    ShowMsg(uitext::pick(kCommands[command].english, kCommands[command].chinese) + uitext::pick(": ", "：") + text);

  switch (command) {
    case SetSignInfo:
      return reply(setSignInfo(text));
    case SendToken:
      return sendToken(text, std::move(reply));
    case GetSealList:
      return getSealList(std::move(reply));
    case InputPin: {
      bool gone = false;
      QString pin = askPin(m_requester, &gone);
      if (gone)
        ShowMsg(uitext::pick("The program that asked for the PIN no longer waits; the PIN dialog was closed.",
                             "请求PIN码的程序已不再等待，PIN码对话框已关闭。"));
      // Handed on as the only copy, so that the reply's wipe reaches it.
      return reply(std::move(pin));
    }
    case CleanSignInfo:
      m_serverAddress.clear();
      break;
    case ExitToken:
      return exitToken(text, std::move(reply));
    case JsonObject:
      ShowMsg(QStringLiteral("COM:") + GetJsonValue(text, QStringLiteral("COM")));
      break;
    default:  // ZAMKeepToken and no command
      break;
  }
  reply(QString());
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

void MainWindow::sendToken(const QString& text, Reply reply) {
  // The same decoding that the message list's masking applies.
  const QString decodedText = utf8UpToZero(requesttext::percentDecode(text.toUtf8()));
  QString parameter;
  if (!takeParameter(decodedText, QStringLiteral("TOKEN="), &parameter)) return reply(QString());
  QByteArray decoded;
  bool valid = false;
  const QJsonObject payload = decodePayload(parameter, &decoded, &valid).object();
  if (!valid) return reply(QString());
  if (payload.contains(QLatin1String("TOKEN"))) m_tokenId = payload.value(QLatin1String("TOKEN")).toString();
  if (payload.contains(QLatin1String("SERVERIP")))
    m_serverAddress = payload.value(QLatin1String("SERVERIP")).toString();
  if (payload.contains(QLatin1String("SERVERPORT"))) {
    bool ok = false;
    const int port = payload.value(QLatin1String("SERVERPORT")).toString().toInt(&ok, 10);
    m_serverPort = ok ? port : 0;
  }
  // The answer is ignored; the reply waits for the relay to be over.
  SendAndRecv(jsontext::compactObject({{QStringLiteral("COMCONTENT"), QStringLiteral("0")},
                                       {QStringLiteral("TOKEN"), parameter}}),
              [reply](const QString&) { reply(QString()); });
}

void MainWindow::getSealList(Reply reply) {
  if (m_tokenId.isEmpty() || m_serverAddress.isEmpty()) return reply(QString());
  SendAndRecv(
      jsontext::compactObject({{QStringLiteral("COM"), QStringLiteral("1")}, {QStringLiteral("TOKENID"), m_tokenId}}),
      [reply](const QString& answer) {
        if (answer.isEmpty()) return reply(QString());
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(answer.toLocal8Bit(), &error);
        if (error.error != QJsonParseError::NoError) return reply(answer);
        const QJsonObject obj = doc.object();
        const QJsonValue com = obj.value(QLatin1String("COM"));
        if (com.isDouble() && com.toDouble() == 1 && obj.contains(QLatin1String("DATA")))
          return reply(obj.value(QLatin1String("DATA")).toString());
        reply(QString());
      });
}

void MainWindow::exitToken(const QString& text, Reply reply) {
  QString parameter;
  if (!takeParameter(text, QStringLiteral("TOKEN="), &parameter)) return reply(QString());
  SendAndRecv(
      jsontext::compactObject({{QStringLiteral("COM"), QStringLiteral("0")}, {QStringLiteral("TOKENID"), parameter}}),
      [reply](const QString&) { reply(QString()); });
  // The relay took the token id with it; requests served while it runs see
  // the token released already.
  m_tokenId.clear();
}

QString MainWindow::askPin(QTcpSocket* requester, bool* gone) {
  QPointer<QTcpSocket> asking(requester);
  *gone = !asking || asking->state() != QAbstractSocket::ConnectedState;
  if (*gone) return QString();
  showNormal();
  m_trayIcon->hide();
  QString pin;
  bool ok = false;
  do {
    // QInputDialog::getText with its settings, but closable from here: a PIN
    // typed after the reader stopped waiting would reach nobody.
    QInputDialog dialog(nullptr, Qt::WindowFlags());
    dialog.setWindowTitle(QString::fromUtf8(kPinTitle));
    dialog.setLabelText(QStringLiteral("PIN:"));
    dialog.setTextEchoMode(QLineEdit::Password);
    // The dialog's line edit answers the input method with the dialog's
    // hints, not with the ones its password mode sets: without these the
    // PIN would be offered to the input method as ordinary text, to show
    // in its candidates and learn into its dictionary.
    dialog.setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    connect(asking.data(), &QAbstractSocket::disconnected, &dialog, [&dialog, gone] {
      *gone = true;
      dialog.reject();
    });
    // More bytes on the connection are no request; they are dropped, so
    // that a full read buffer cannot hide the client's leaving. Polled: the
    // socket announces no more data while its first announcement (the
    // request, which is in this dialog) is being handled.
    QTimer drain(&dialog);
    connect(&drain, &QTimer::timeout, &dialog, [&asking] {
      if (asking) asking->readAll();
    });
    drain.start(200);
    ok = dialog.exec() == QDialog::Accepted && !*gone;
    // Taken also when it is not used: once the dialog is gone this is the
    // only holder of what was typed, so the wipes below reach it.
    pin = dialog.textValue();
  } while (ok && pin.isEmpty() && asking);
  if (!asking) *gone = true;
  m_trayIcon->show();
  hide();
  if (*gone) {
    secure::wipe(pin);
    return QString();
  }
  if (!ok) {
    secure::wipe(pin);
    return QString::fromLatin1(kCancelled);
  }
  return pin;
}

void MainWindow::SendAndRecv(const QString& text, Reply answer) {
  const QString envelope = jsontext::compactObject(
      {{QStringLiteral("TOKENID"), m_tokenId}, {QStringLiteral("COMCONTENT"), QString::fromLatin1(text.toLocal8Bit().toBase64())}});
  if (m_serverAddress.isEmpty() || m_tokenId.isEmpty()) return answer(QString());

  // Off the GUI thread: a server that never answers holds up only this
  // relay's own client, for the network library's 20 seconds.
  const quint64 id = ++m_nextRelay;
  m_relays.insert(id, std::move(answer));
  std::thread([gate = m_relayGate, id, path = m_netLibPath, address = m_serverAddress.toLatin1(),
               port = m_serverPort, bytes = envelope.toLatin1()] {
    QString result = relay(path, address, port, bytes);
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (gate->receiver) QCoreApplication::postEvent(gate->receiver, new RelayAnswer(id, std::move(result)));
  }).detach();
}

void MainWindow::customEvent(QEvent* event) {
  if (event->type() != RelayAnswer::type()) return QMainWindow::customEvent(event);
  const auto* done = static_cast<RelayAnswer*>(event);
  const Reply answer = m_relays.take(done->id);
  if (answer) answer(done->answer);
}

#include "oneservice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace {

constexpr char kShow[] = "show\n";
constexpr char kShown[] = "shown\n";
constexpr int kAnswerMs = 3000;
// The first start may be between taking the lock and listening.
constexpr int kListenWaitMs = 5000;

// The session is the display the service's window and tray live on.
QString displaySession() {
  QString session = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (session.isEmpty()) session = qEnvironmentVariable("DISPLAY");
  if (session.isEmpty()) session = QStringLiteral("none");
  QString safe;
  for (const QChar c : session)
    safe += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('.') || c == QLatin1Char('-')
                ? c
                : QLatin1Char('_');
  return safe;
}

// Only a folder of our own that nobody else may enter keeps another user
// from planting a socket or a lock there.
bool ownPrivateFolder(const QString& dir, QString* why) {
  struct stat st {};
  if (dir.isEmpty() || !QDir::isAbsolutePath(dir)) {
    *why = QStringLiteral("XDG_RUNTIME_DIR is not set");
    return false;
  }
  if (lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    *why = QStringLiteral("%1 is not a private folder of this user").arg(dir);
    return false;
  }
  return true;
}

bool peerIsUs(qintptr fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

}  // namespace

OneService::OneService(QString runtimeDir, QString session, QObject* parent) : QObject(parent) {
  if (runtimeDir.isEmpty()) runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (session.isEmpty()) session = displaySession();
  if (ownPrivateFolder(runtimeDir, &m_unsafe)) m_base = runtimeDir + QStringLiteral("/signsvc-") + session;
}

OneService::~OneService() {
  if (m_server) {
    m_server->close();
    QFile::remove(socketPath());
  }
  if (m_lockFd >= 0) close(m_lockFd);
}

OneService::Role OneService::claim(QString* why) {
  if (m_base.isEmpty()) {
    *why = m_unsafe;
    return Role::Unguarded;
  }
  const QByteArray lockPath = QFile::encodeName(m_base + QStringLiteral(".lock"));
  m_lockFd = open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_lockFd < 0) {
    *why = QStringLiteral("cannot open %1").arg(QFile::decodeName(lockPath));
    return Role::Unguarded;
  }
  if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(m_lockFd);
    m_lockFd = -1;
    return tellRunning(why) ? Role::Another : Role::Stuck;
  }
  // Ours alone now: a socket left by a service that died is stale.
  QLocalServer::removeServer(socketPath());
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(socketPath())) {
    *why = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), m_server->errorString());
    delete m_server;
    m_server = nullptr;
    return Role::First;  // serving matters more than being found
  }
  connect(m_server, &QLocalServer::newConnection, this, &OneService::onConnection);
  return Role::First;
}

bool OneService::tellRunning(QString* why) {
  QElapsedTimer clock;
  clock.start();
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(kAnswerMs)) break;
    if (clock.elapsed() > kListenWaitMs) {
      *why = QStringLiteral("the running service does not answer on %1").arg(socketPath());
      return false;
    }
    QThread::msleep(100);
  }
  if (!peerIsUs(socket.socketDescriptor())) {
    *why = QStringLiteral("%1 belongs to another user").arg(socketPath());
    return false;
  }
  socket.write(kShow);
  socket.flush();
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < 64 && socket.waitForReadyRead(kAnswerMs)) answer += socket.readAll();
  if (answer != kShown) {
    *why = QStringLiteral("the running service did not confirm");
    return false;
  }
  return true;
}

void OneService::onConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsUs(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    QTimer::singleShot(kAnswerMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > 64) socket->abort();
        return;
      }
      if (socket->readLine(64) == kShow) {
        emit showRequested();
        socket->write(kShown);
      }
      socket->disconnectFromServer();
    });
  }
}

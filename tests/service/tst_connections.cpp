// The loopback transport: one request per connection, empty replies, sockets
// released after use, and only the user's own programs served (the owner of
// each peer socket looked up in the kernel's TCP tables).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QInputDialog>
#include <QTemporaryFile>
#include <QtTest>

#include "peerowner.h"
#include "svctest.h"

using namespace svctest;

namespace {

const QString kUnknown = QStringLiteral("refused a connection of an unknown user");

// A client in a child process under another user id: connects, sends the
// PIN request and reports through its exit status whether any byte came back
// (0: none, the connection was closed on it).
pid_t foreignClient(quint16 port, uid_t uid) {
  // An inherited "ignore" would reap the child before waitpid sees it.
  signal(SIGCHLD, SIG_DFL);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(10);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(s, "InputPINDlg", 11, MSG_NOSIGNAL);
  char buf[64];
  const ssize_t n = recv(s, buf, sizeof buf, 0);
  if (n > 0) _exit(1);
  if (n < 0 && errno != ECONNRESET) _exit(12);  // timed out: never closed
  _exit(0);
}

// Table lines in the kernel's format; uid 1000, inode 4242 unless given.
QByteArray tableLine(const char* local, const char* remote, const char* uid = "1000", const char* inode = "4242") {
  return QByteArray("   0: ") + local + " " + remote +
         " 01 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

// A plain client socket connected to the service, closed on scope exit.
struct RawClient {
  int fd = -1;
  explicit RawClient(quint16 port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // True once the service has closed the connection (end of file or reset).
  bool closedByService() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char b[256];
    const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

// The most any of the service's sockets holds unread.
qint64 mostBuffered(MainWindow* w) {
  qint64 most = 0;
  for (QTcpSocket* s : w->findChildren<QTcpSocket*>()) most = std::max(most, s->bytesAvailable());
  return most;
}

QString writeTable(QTemporaryFile& file, const QByteArray& lines) {
  file.open();
  file.write("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
  file.write(lines);
  file.close();
  return file.fileName();
}

}  // namespace

class ConnectionsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<MainWindow> w;
  std::unique_ptr<DialogScript> dialogs;

 private slots:
  void init() {
    w = startService();
    QVERIFY(w->listenPort() != 0);
    dialogs = std::make_unique<DialogScript>();
  }
  void cleanup() {
    QCOMPARE(dialogs->unexpected(), 0);
    dialogs.reset();
    w.reset();
  }

  void emptyReplyClosesWithoutBytes() {
    AsyncClient c(w->listenPort(), "ZAMKeepToken");
    QVERIFY(c.wait());
    QVERIFY(c.closedByPeer());
    QCOMPARE(c.reply(), QByteArray());
  }

  // Only the bytes of the first read are the request.
  void secondSegmentIgnored() {
    AsyncClient::Options options;
    options.secondPart = "InputPINDlg";
    AsyncClient c(w->listenPort(), "hello ", options);
    QVERIFY(c.wait());
    QCOMPARE(c.reply(), QByteArray());
    QCOMPARE(messages(w.get()), QStringList{"hello "});
  }

  // A client that connects and goes without sending gets nothing done; if it
  // is already gone when the service looks at it, its owner is unknown and
  // it is refused unread.
  void connectAndClose() {
    AsyncClient::Options options;
    options.send = false;
    for (int i = 0; i < 5; ++i) {
      AsyncClient c(w->listenPort(), QByteArray(), options);
      QVERIFY(c.wait());
    }
    QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
    for (const QString& line : messages(w.get())) QCOMPARE(line, kUnknown);
    QCOMPARE(exchange(w->listenPort(), "hello"), QByteArray());
    QCOMPARE(messages(w.get()).last(), QStringLiteral("hello"));
  }

  // Closed connections do not pile up below the listener.
  void socketsReleased() {
    for (int i = 0; i < 30; ++i) exchange(w->listenPort(), i % 2 ? "ZAMKeepToken" : "hello");
    QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
  }

  void clientsAnsweredIndependently() {
    std::vector<std::unique_ptr<AsyncClient>> clients;
    for (int i = 0; i < 8; ++i)
      clients.push_back(std::make_unique<AsyncClient>(w->listenPort(), "client " + QByteArray::number(i)));
    for (auto& c : clients) {
      QVERIFY(c->wait());
      QVERIFY(c->closedByPeer());
    }
    QStringList lines = messages(w.get());
    lines.sort();
    QCOMPARE(lines.size(), 8);
    QCOMPARE(lines.first(), QStringLiteral("client 0"));
    QCOMPARE(lines.last(), QStringLiteral("client 7"));
  }

  // The service's own user passes, through the IPv4 table and, for an IPv6
  // socket speaking to the IPv4 listener, through the IPv6 table.
  void ownUserServedOverIpv6Socket() {
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) QSKIP("no IPv6 sockets here");
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(w->listenPort());
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    std::atomic<bool> done{false};
    QByteArray got;
    std::thread t([&] {
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ::send(s, "via6", 4, MSG_NOSIGNAL);
        char b[16];
        while (::recv(s, b, sizeof b, 0) > 0) got.append('x');
      }
      done = true;
    });
    QTRY_VERIFY(done.load());
    t.join();
    ::close(s);
    QCOMPARE(messages(w.get()), QStringList{"via6"});
  }

  // Another user's connection is closed at once, unread, with one line.
  void otherUserRefused() {
    if (geteuid() != 0) QSKIP("needs root to run a client under another user id");
    const pid_t child = foreignClient(w->listenPort(), 65534);
    QVERIFY(child > 0);
    int status = -1;
    bool reaped = false;  // the macro evaluates its condition more than once
    QTRY_VERIFY_WITH_TIMEOUT(reaped || (reaped = waitpid(child, &status, WNOHANG) == child), 15000);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(messages(w.get()), QStringList{"refused a connection of user 65534"});
    QCOMPARE(dialogs->handled(), 0);
    QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
    // The own user is still served.
    QCOMPARE(exchange(w->listenPort(), "hello"), QByteArray());
  }

  // A connection that never sends its request does not hold a descriptor
  // for ever: still open a second later, closed after the time limit.
  void silentConnectionClosed() {
    RawClient idle(w->listenPort());
    QVERIFY(idle.fd >= 0);
    QTest::qWait(1000);
    QVERIFY(!idle.closedByService());
    QTRY_VERIFY_WITH_TIMEOUT(idle.closedByService(), MainWindow::kRequestTimeoutMs + 3000);
    QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
    QCOMPARE(messages(w.get()), QStringList());
    QCOMPARE(exchange(w->listenPort(), "hello"), QByteArray());
  }

  // A request of a megabyte: the service reads up to its bound, drops the
  // rest and closes the connection.
  void overLongRequestCut() {
    std::atomic<bool> done{false};
    QByteArray request = "hello" + QByteArray(1 << 20, 'x');
    RawClient c(w->listenPort());
    QVERIFY(c.fd >= 0);
    std::thread sender([&] {
      ::send(c.fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
      done = true;
    });
    QTRY_VERIFY(done.load());  // the service closed on it, or everything went into buffers
    sender.join();
    QTRY_VERIFY(c.closedByService());
    const QStringList lines = messages(w.get());
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].startsWith(QLatin1String("helloxxx")));
    QVERIFY(lines[0].size() <= MainWindow::kMaxRequestBytes);
    QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
  }

  // While its PIN dialog is open a requester keeps sending: the service
  // holds no more of it than the bound, and the PIN still reaches it.
  void floodWhileDialogOpen() {
    RawClient c(w->listenPort());
    QVERIFY(c.fd >= 0);
    qint64 most = -1;
    dialogs->add([&](QInputDialog* d) {
      // Let the flood run against the open dialog for a while.
      QTimer::singleShot(1500, d, [&, d] {
        most = mostBuffered(w.get());
        DialogScript::typeAndConfirm(QStringLiteral("24680"))(d);
      });
    });
    std::atomic<bool> stop{false};
    std::atomic<qint64> sent{0};
    QByteArray reply;
    std::thread client([&] {
      ::send(c.fd, "InputPINDlg", 11, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const QByteArray junk(64 * 1024, 'j');
      while (!stop) {
        const ssize_t n = ::send(c.fd, junk.constData(), static_cast<size_t>(junk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += n;
        else if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else break;
      }
    });
    QTRY_VERIFY_WITH_TIMEOUT(most >= 0, 10000);
    stop = true;
    client.join();
    QVERIFY2(sent > 4 * MainWindow::kMaxRequestBytes, "the flood did not get going");
    QVERIFY2(most <= MainWindow::kMaxRequestBytes, qPrintable(QString::number(most)));
    // The reply went out before the close.
    char b[64];
    timeval tv{5, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(c.fd, b, sizeof b, 0);
    QCOMPARE(QByteArray(b, n > 0 ? static_cast<int>(n) : 0), QByteArray("24680"));
    QCOMPARE(dialogs->handled(), 1);
    QCOMPARE(messages(w.get()), QStringList{QStringLiteral("A program asks for the USB token PIN to place a seal.")});
  }

  // One user's connections are bounded; beyond the bound the next is closed
  // unread, and once one goes a new one is served again.
  void connectionsPerUserBounded() {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < MainWindow::kMaxConnectionsPerUser; ++i) {
      idle.push_back(std::make_unique<RawClient>(w->listenPort()));
      QVERIFY(idle.back()->fd >= 0);
      QCoreApplication::processEvents();  // the listen queue is short
    }
    QTRY_COMPARE(w->findChildren<QTcpSocket*>().size(), MainWindow::kMaxConnectionsPerUser);
    AsyncClient extra(w->listenPort(), "InputPINDlg");
    QVERIFY(extra.wait());
    QVERIFY(extra.closedByPeer());
    QCOMPARE(extra.reply(), QByteArray());
    QCOMPARE(dialogs->handled(), 0);
    QCOMPARE(messages(w.get()), QStringList{QStringLiteral("refused a connection of user %1: too many open").arg(geteuid())});
    idle.pop_back();
    QTRY_COMPARE(w->findChildren<QTcpSocket*>().size(), MainWindow::kMaxConnectionsPerUser - 1);
    QCOMPARE(exchange(w->listenPort(), "hello"), QByteArray());
    QCOMPARE(messages(w.get()).last(), QStringLiteral("hello"));
  }

  void tableLookup_data() {
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<int>("owner");  // -1: not found
    // Peer 127.0.0.1:40000 (9C40) talking to 127.0.0.1:9990 (2706).
    QTest::newRow("match") << false << tableLine("0100007F:9C40", "0100007F:2706") << 1000;
    QTest::newRow("service side is no match")
        << false << tableLine("0100007F:2706", "0100007F:9C40", "0") << -1;
    QTest::newRow("other port") << false << tableLine("0100007F:9C41", "0100007F:2706") << -1;
    QTest::newRow("other address") << false << tableLine("0200007F:9C40", "0100007F:2706") << -1;
    QTest::newRow("no socket any more") << false << tableLine("0100007F:9C40", "0100007F:2706", "0", "0") << -1;
    QTest::newRow("among others") << false
                                  << tableLine("0100007F:2706", "00000000:0000", "0") +
                                         tableLine("0100007F:9C40", "0100007F:2706", "65534") +
                                         tableLine("0100007F:9C40", "0100007F:2707", "7")
                                  << 65534;
    QTest::newRow("v4-mapped in the IPv6 table")
        << true << tableLine("0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:2706", "1001")
        << 1001;
    QTest::newRow("garbage") << false << QByteArray("   0: zz:zz yy\n\n") << -1;
  }
  void tableLookup() {
    QFETCH(bool, ipv6);
    QFETCH(QByteArray, lines);
    QFETCH(int, owner);
    QTemporaryFile file;
    const QString path = writeTable(file, lines);
    const peerowner::Endpoint peer{QHostAddress(QStringLiteral("127.0.0.1")), 40000};
    const peerowner::Endpoint local{QHostAddress(QStringLiteral("127.0.0.1")), 9990};
    uid_t found = 0;
    const bool ok = peerowner::findInTable(path.toLocal8Bit().constData(), ipv6, peer, local, &found);
    QCOMPARE(ok, owner >= 0);
    if (ok) QCOMPARE(int(found), owner);
  }
};

QTEST_MAIN(ConnectionsTest)
#include "tst_connections.moc"

// The loopback transport: one request per connection, empty replies, sockets
// released after use, and only the user's own programs served (the owner of
// each peer socket looked up in the kernel's TCP tables).
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>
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

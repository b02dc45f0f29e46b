// The relay to the remote seal server: envelopes as the stand-in server
// receives them, byte for byte, and what the service makes of its answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include "svctest.h"

using namespace svctest;

namespace {

// A seal server that accepts relays and answers none until the test says so:
// the slow or hostile server of a relay.
class StallingServer {
 public:
  StallingServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_port = ntohs(a.sin_port);
  }
  ~StallingServer() {
    for (const Held& h : m_held) ::close(h.fd);
    ::close(m_fd);
  }
  quint16 port() const { return m_port; }
  // Waits (running the service's events) until `n` relays are held.
  bool hold(int n) {
    for (int i = 0; i < 1000 && static_cast<int>(m_held.size()) < n; ++i) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c >= 0) m_held.push_back({c, QByteArray()});
      }
      QTest::qWait(10);
    }
    return static_cast<int>(m_held.size()) >= n;
  }
  // The envelope of held relay i (read once the service has sent it).
  QByteArray envelope(int i) {
    Held& h = m_held[static_cast<size_t>(i)];
    char buf[4096];
    for (int tries = 0; tries < 200 && !h.envelope.endsWith('}'); ++tries) {
      const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) h.envelope.append(buf, static_cast<int>(n));
      else QTest::qWait(10);
    }
    return h.envelope;
  }
  void answer(int i, const QByteArray& text) {
    const int fd = m_held[static_cast<size_t>(i)].fd;
    ::send(fd, text.constData(), static_cast<size_t>(text.size()), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }

 private:
  struct Held {
    int fd;
    QByteArray envelope;
  };
  int m_fd = -1;
  quint16 m_port = 0;
  std::vector<Held> m_held;
};

}  // namespace

class RelayTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<MainWindow> w;
  std::unique_ptr<SealServer> seal;

  QByteArray send(const QByteArray& request) { return exchange(w->listenPort(), request); }
  QByteArray tokenRequest(const QByteArray& tokenJson, const QByteArray& port) {
    return "ZAMSendToken?TOKEN=" +
           payload("{\"TOKEN\":" + tokenJson + ",\"SERVERIP\":\"127.0.0.1\",\"SERVERPORT\":" + port + "}") + "&";
  }
  QByteArray portText() const { return "\"" + QByteArray::number(seal->port()) + "\""; }

 private slots:
  void init() {
    seal = std::make_unique<SealServer>();
    w = startService();
    QVERIFY(w->listenPort() != 0);
  }
  void cleanup() {
    w.reset();
    seal.reset();
  }

  // The three relays, each envelope exactly as built by hand.
  void envelopesByteForByte() {
    const QByteArray handOver = tokenRequest("\"T-1\"", portText());
    send(handOver);
    send("GetSealList?");
    send("ZAMExitToken?TOKEN=P9&");
    const QByteArray p = handOver.mid(19, handOver.size() - 20);
    QCOMPARE(seal->envelopes(),
             (QList<QByteArray>{"{\"TOKENID\":\"T-1\",\"COMCONTENT\":\"" +
                                    QByteArray("{\"COMCONTENT\":\"0\",\"TOKEN\":\"" + p + "\"}").toBase64() + "\"}",
                                "{\"TOKENID\":\"T-1\",\"COMCONTENT\":\"" +
                                    QByteArray("{\"COM\":\"1\",\"TOKENID\":\"T-1\"}").toBase64() + "\"}",
                                "{\"TOKENID\":\"P9\",\"COMCONTENT\":\"" +
                                    QByteArray("{\"COM\":\"0\",\"TOKENID\":\"P9\"}").toBase64() + "\"}"}));
  }

  // Token ids with quotes, backslashes or control characters still give valid
  // JSON, both in the envelope and in the relay text inside it.
  void tokenIdIsEscaped_data() {
    QTest::addColumn<QByteArray>("tokenJson");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("quote") << QByteArray("\"a\\\"b\"") << QStringLiteral("a\"b") << QByteArray("a\\\"b");
    QTest::newRow("backslash") << QByteArray("\"a\\\\b\"") << QStringLiteral("a\\b") << QByteArray("a\\\\b");
    QTest::newRow("newline and tab") << QByteArray("\"a\\n\\tb\"") << QStringLiteral("a\n\tb") << QByteArray("a\\n\\tb");
    QTest::newRow("other control") << QByteArray("\"a\\u0001b\"") << QStringLiteral("a\x01" "b")
                                   << QByteArray("a\\u0001b");
    QTest::newRow("slash stays") << QByteArray("\"a/b\"") << QStringLiteral("a/b") << QByteArray("a/b");
  }
  void tokenIdIsEscaped() {
    QFETCH(QByteArray, tokenJson);
    QFETCH(QString, token);
    QFETCH(QByteArray, written);
    send(tokenRequest(tokenJson, portText()));
    send("GetSealList?");
    QCOMPARE(seal->connections(), 2);
    const QByteArray env = seal->envelopes().last();
    QCOMPARE(env, envelope(written, "{\"COM\":\"1\",\"TOKENID\":\"" + written + "\"}"));
    QJsonParseError error;
    const QJsonObject outer = QJsonDocument::fromJson(env, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(outer.value(QLatin1String("TOKENID")).toString(), token);
    const QByteArray inner = QByteArray::fromBase64(outer.value(QLatin1String("COMCONTENT")).toString().toLatin1());
    const QJsonObject relay = QJsonDocument::fromJson(inner, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(relay.value(QLatin1String("TOKENID")).toString(), token);
  }

  // What a seal list query replies for each kind of server answer.
  void sealListAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("COM number 1 with DATA") << QByteArray("{\"COM\":1,\"DATA\":\"seal-a;seal-b\"}")
                                            << QByteArray("seal-a;seal-b");
    QTest::newRow("DATA before COM") << QByteArray("{\"DATA\":\"x\",\"COM\":1}") << QByteArray("x");
    QTest::newRow("COM as string") << QByteArray("{\"COM\":\"1\",\"DATA\":\"x\"}") << QByteArray();
    QTest::newRow("COM 0") << QByteArray("{\"COM\":0,\"DATA\":\"x\"}") << QByteArray();
    QTest::newRow("no DATA") << QByteArray("{\"COM\":1}") << QByteArray();
    QTest::newRow("DATA not a string") << QByteArray("{\"COM\":1,\"DATA\":[1]}") << QByteArray();
    QTest::newRow("array") << QByteArray("[{\"COM\":1,\"DATA\":\"x\"}]") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("ERROR 42") << QByteArray("ERROR 42");
    QTest::newRow("no answer") << QByteArray() << QByteArray();
    QByteArray longList = "{\"COM\":1,\"DATA\":\"" + QByteArray(2000, 'x') + "\"}";
    QTest::newRow("longer than 1023 bytes arrives cut") << longList << longList.left(1023);
  }
  void sealListAnswers() {
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, reply);
    send(tokenRequest("\"tok\"", portText()));
    seal->queueAnswer(answer);
    const int before = messages(w.get()).size();
    QCOMPARE(send("GetSealList?"), reply);
    QCOMPARE(seal->connections(), 2);
    QCOMPARE(messages(w.get()).size(), before + 1);  // only the request
  }

  // A port given as a JSON number reads as 0: relays fail until a string port
  // comes.
  void serverPortAsNumber() {
    send(tokenRequest("\"tok\"", QByteArray::number(seal->port())));
    QCOMPARE(seal->connections(), 0);
    seal->setDefaultAnswer("{\"COM\":1,\"DATA\":\"list\"}");
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), 0);
    send(tokenRequest("\"tok\"", portText()));
    QCOMPARE(send("GetSealList?"), QByteArray("list"));
    QCOMPARE(seal->connections(), 2);
    // Not a decimal number: 0 again.
    send(tokenRequest("\"tok\"", "\"99x\""));
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), 2);
  }

  // The answers to hand-over and release are ignored; both reply empty.
  void handOverAndReleaseIgnoreAnswers() {
    seal->setDefaultAnswer("{\"COM\":1,\"DATA\":\"list\"}");
    QCOMPARE(send(tokenRequest("\"tok\"", portText())), QByteArray());
    QCOMPARE(send("ZAMExitToken?TOKEN=tok&"), QByteArray());
    QCOMPARE(seal->connections(), 2);
  }

  // A relay to a server that accepts and never answers holds up only its
  // own client: a PIN request and other commands are answered at once
  // meanwhile, and the late answer still reaches the client that asked.
  void stalledRelayLeavesServiceAvailable() {
    StallingServer stalled;
    AsyncClient handOver(w->listenPort(), tokenRequest("\"tok\"", "\"" + QByteArray::number(stalled.port()) + "\""));
    QVERIFY(stalled.hold(1));
    stalled.answer(0, QByteArray());
    QVERIFY(handOver.wait());
    AsyncClient list(w->listenPort(), "GetSealList?");
    QVERIFY(stalled.hold(2));

    DialogScript dialogs;
    dialogs.add(DialogScript::typeAndConfirm(QStringLiteral("97531")));
    AsyncClient pin(w->listenPort(), "InputPINDlg");
    QVERIFY(pin.wait(5000));
    QCOMPARE(pin.reply(), QByteArray("97531"));
    QCOMPARE(exchange(w->listenPort(), "ZAMKeepToken"), QByteArray());
    QVERIFY(!list.done());

    stalled.answer(1, "{\"COM\":1,\"DATA\":\"late list\"}");
    QVERIFY(list.wait());
    QCOMPARE(list.reply(), QByteArray("late list"));
    QCOMPARE(dialogs.unexpected(), 0);
  }

  // Two relays under way at once, answered in the other order: each reply
  // goes to the client whose request made the relay; a client that left
  // meanwhile gets nothing and leaves nothing behind.
  void repliesGoToTheirOwnClients() {
    StallingServer stalled;
    const QByteArray port = "\"" + QByteArray::number(stalled.port()) + "\"";
    std::vector<std::unique_ptr<AsyncClient>> lists;
    std::atomic<bool> leave{false};
    for (const char* token : {"first", "second", "gone"}) {
      const int held = 2 * static_cast<int>(lists.size());
      AsyncClient handOver(w->listenPort(), tokenRequest("\"" + QByteArray(token) + "\"", port));
      QVERIFY(stalled.hold(held + 1));
      stalled.answer(held, QByteArray());
      QVERIFY(handOver.wait());
      AsyncClient::Options options;
      if (QByteArray(token) == "gone") options.leaveWhen = &leave;
      lists.push_back(std::make_unique<AsyncClient>(w->listenPort(), "GetSealList?", options));
      QVERIFY(stalled.hold(held + 2));
      QVERIFY(stalled.envelope(held + 1).contains(token));
    }
    leave = true;
    QVERIFY(lists[2]->wait());
    stalled.answer(3, "{\"COM\":1,\"DATA\":\"for second\"}");
    QVERIFY(lists[1]->wait());
    stalled.answer(1, "{\"COM\":1,\"DATA\":\"for first\"}");
    QVERIFY(lists[0]->wait());
    QCOMPARE(lists[0]->reply(), QByteArray("for first"));
    QCOMPARE(lists[1]->reply(), QByteArray("for second"));
    stalled.answer(5, "{\"COM\":1,\"DATA\":\"for nobody\"}");
    QTRY_VERIFY(w->findChildren<QTcpSocket*>().isEmpty());
    QCOMPARE(exchange(w->listenPort(), "hello"), QByteArray());
  }

  // A network library that is missing or lacks the function: no relay, empty
  // reply, nothing in the list.
  void networkLibraryUnusable_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << QStringLiteral("/nonexistent/libZAMNetWork.so.1.0.0");
    QTest::newRow("without SendAndRecvEx") << QStringLiteral("libm.so.6");
  }
  void networkLibraryUnusable() {
    QFETCH(QString, path);
    w->setNetLibPath(path);
    seal->setDefaultAnswer("{\"COM\":1,\"DATA\":\"list\"}");
    send(tokenRequest("\"tok\"", portText()));
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), 0);
    QCOMPARE(messages(w.get()).size(), 2);
  }

  // Server gone: the relay fails (connection refused) and nothing changes.
  void serverRefuses() {
    send(tokenRequest("\"tok\"", portText()));
    seal.reset();
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(messages(w.get()).size(), 2);
    seal = std::make_unique<SealServer>();
  }
};

QTEST_MAIN(RelayTest)
#include "tst_relay.moc"

// The command table of the loopback protocol, the order in which commands are
// recognised, the failure table and what the message list shows, through
// real connections to a window listening on a free port.
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "requesttext.h"
#include "svctest.h"

using namespace svctest;

namespace {
// The list's line for a command: what was asked in words, then the request
// as it came (tokens masked) for the clients' developers.
QString asked(const QString& request) {
  static const std::pair<const char*, const char*> kSaid[] = {
      {"SetSignInfo?", "A program sets the seal server's address and the query for signing"},
      {"ZAMKeepToken", "A program keeps its token session"},
      {"ZAMSendToken", "A program hands over its token and the seal server's address"},
      {"GetSealList?", "A program asks the seal server for the list of seals"},
      {"InputPINDlg", "A program asks for the USB token PIN to place a seal"},
      {"CleanSignInfo", "A program clears the seal server's address"},
      {"ZAMExitToken", "A program releases its token at the seal server"},
      {"{\"COM", "A program sends a notice"},
  };
  for (const auto& [keyword, said] : kSaid)
    if (request.contains(QLatin1String(keyword))) return QLatin1String(said) + QStringLiteral(": ") + request;
  return request;
}
}  // namespace

class CommandsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<MainWindow> w;
  std::unique_ptr<SealServer> seal;
  std::unique_ptr<DialogScript> dialogs;

  quint16 port() const { return w->listenPort(); }
  QByteArray send(const QByteArray& request) { return exchange(port(), request); }
  QByteArray serverPort() const { return QByteArray::number(seal->port()); }
  // Hands the service a token and the stand-in server's address and port.
  void sendToken(const QByteArray& token) {
    send("ZAMSendToken?TOKEN=" +
         payload("{\"TOKEN\":\"" + token + "\",\"SERVERIP\":\"127.0.0.1\",\"SERVERPORT\":\"" + serverPort() + "\"}") +
         "&");
  }
  // The token id the service holds now, seen in the envelope of a seal list
  // query; empty when the query relays nothing.
  QByteArray heldTokenId() {
    const int before = seal->connections();
    send("GetSealList?");
    if (seal->connections() == before) return QByteArray();
    const QJsonObject env = QJsonDocument::fromJson(seal->envelopes().last()).object();
    return env.value(QLatin1String("TOKENID")).toString().toUtf8();
  }

 private slots:
  void init() {
    seal = std::make_unique<SealServer>();
    w = startService();
    QVERIFY(port() != 0);
    dialogs = std::make_unique<DialogScript>();
  }
  void cleanup() {
    QCOMPARE(dialogs->unexpected(), 0);
    dialogs.reset();
    w.reset();
    seal.reset();
  }

  // Requests that are no command: empty reply, only the request in the list,
  // no dialog and no relay.
  void noCommand_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("plain text") << QByteArray("hello");
    QTest::newRow("lower-case pin keyword") << QByteArray("inputpindlg");
    QTest::newRow("seal list without question mark") << QByteArray("GetSealList");
    QTest::newRow("sign info without question mark") << QByteArray("SetSignInfoCURQUERYID=x&");
    QTest::newRow("brace without quote") << QByteArray("{COM:1}");
    QTest::newRow("chinese text") << QByteArray("签章");
  }
  void noCommand() {
    QFETCH(QByteArray, request);
    sendToken("tok");
    const int relays = seal->connections();
    const QStringList before = messages(w.get());
    QCOMPARE(send(request), QByteArray());
    QCOMPARE(messages(w.get()), before + QStringList{QString::fromUtf8(request)});
    QCOMPARE(seal->connections(), relays);
    QCOMPARE(heldTokenId(), QByteArray("tok"));
  }

  void keepTokenChangesNothing() {
    sendToken("tok");
    QCOMPARE(send("xxZAMKeepTokenyy"), QByteArray());
    QCOMPARE(messages(w.get()).last(), asked("xxZAMKeepTokenyy"));
    QCOMPARE(heldTokenId(), QByteArray("tok"));
  }

  void setSignInfoStoresQueryIdAndAddress() {
    sendToken("tok");
    // DEVURL holds the stand-in server's address; the port stays as sent.
    QCOMPARE(send("SetSignInfo?a=1&CURQUERYID=" + payload("{\"CURQUERYID\":\"q1\",\"DEVURL\":\"127.0.0.1\"}") + "&b=2"),
             QByteArray());
    QCOMPARE(heldTokenId(), QByteArray("q1"));
    // DEVURL that is no dotted address: every relay fails (network code 2).
    send("SetSignInfo?CURQUERYID=" + payload("{\"CURQUERYID\":\"q2\",\"DEVURL\":\"http://seal.example/\"}") + "&");
    const int relays = seal->connections();
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), relays);
  }

  void setSignInfoMembers_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("tokenId");
    QTest::newRow("no CURQUERYID keeps the parameter text") << QByteArray("{\"DEVURL\":\"127.0.0.1\"}") << QByteArray();
    QTest::newRow("number reads as empty") << QByteArray("{\"CURQUERYID\":7}") << QByteArray("");
    QTest::newRow("array is an empty object") << QByteArray("[\"CURQUERYID\",\"x\"]") << QByteArray();
  }
  void setSignInfoMembers() {
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, tokenId);
    sendToken("tok");
    const QByteArray parameter = payload(json);
    send("SetSignInfo?CURQUERYID=" + parameter + "&");
    QCOMPARE(messages(w.get()).size(), 2);  // no failure line
    // A null expectation stands for the raw parameter text.
    QCOMPARE(heldTokenId(), tokenId.isNull() ? parameter : tokenId);
  }

  void cleanSignInfoForgetsAddressOnly() {
    sendToken("tok");
    QCOMPARE(send("CleanSignInfo"), QByteArray());
    const int relays = seal->connections();
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), relays);
    // Token and port stay: a new address alone makes relays work again.
    send("SetSignInfo?CURQUERYID=" + payload("{\"DEVURL\":\"127.0.0.1\"}") + "&");
    QCOMPARE(seal->connections(), relays);
    QVERIFY(!heldTokenId().isEmpty());
  }

  void exitTokenRelaysAndForgetsToken() {
    sendToken("tok");
    const int relays = seal->connections();
    QCOMPARE(send("ZAMExitToken?TOKEN=gone&"), QByteArray());
    QCOMPARE(seal->connections(), relays + 1);
    QCOMPARE(seal->envelopes().last(), envelope("gone", "{\"COM\":\"0\",\"TOKENID\":\"gone\"}"));
    QCOMPARE(heldTokenId(), QByteArray());
  }

  void jsonObjectRequest_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("line");
    QTest::newRow("string COM") << QByteArray("{\"COM\":\"ready\",\"X\":1}") << QStringLiteral("COM:ready");
    QTest::newRow("COM not a string") << QByteArray("{\"COM\":1}") << QStringLiteral("COM:");
    QTest::newRow("not valid JSON") << QByteArray("{\"COM\":\"x\"") << QStringLiteral("COM:");
    QTest::newRow("text before the object") << QByteArray("x{\"COMX\":\"y\"}") << QStringLiteral("COM:");
  }
  void jsonObjectRequest() {
    QFETCH(QByteArray, request);
    QFETCH(QString, line);
    QCOMPARE(send(request), QByteArray());
    QCOMPARE(messages(w.get()), (QStringList{asked(QString::fromUtf8(request)), line}));
  }

  // The first keyword in the table's order wins, wherever it stands.
  void recognitionOrder_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("relays");
    QTest::addColumn<QByteArray>("tokenAfter");
    QTest::newRow("seal list before pin dialog") << QByteArray("InputPINDlg GetSealList?") << 1 << QByteArray("tok");
    QTest::newRow("keep before send token") << QByteArray("ZAMSendToken?TOKEN=x& ZAMKeepToken") << 0
                                            << QByteArray("tok");
    QTest::newRow("clean before exit token") << QByteArray("ZAMExitToken?TOKEN=x& CleanSignInfo") << 0
                                             << QByteArray();
    QTest::newRow("sign info before everything")
        << QByteArray("{\"COM\":\"1\"} ZAMExitToken GetSealList? SetSignInfo?CURQUERYID=bad&") << 0
        << QByteArray("bad");
    QTest::newRow("exit token before JSON object") << QByteArray("{\"COM\":\"1\",\"A\":\"ZAMExitToken?TOKEN=t&\"}") << 1
                                                   << QByteArray();
  }
  void recognitionOrder() {
    QFETCH(QByteArray, request);
    QFETCH(int, relays);
    QFETCH(QByteArray, tokenAfter);
    sendToken("tok");
    const int before = seal->connections();
    send(request);
    QCOMPARE(seal->connections(), before + relays);
    QVERIFY(!messages(w.get()).last().startsWith(QLatin1String("COM:")));
    if (tokenAfter.isEmpty()) {
      // Either the token or the address is gone: nothing relays any more.
      const int now = seal->connections();
      send("GetSealList?");
      QCOMPARE(seal->connections(), now);
    } else {
      QCOMPARE(heldTokenId(), tokenAfter);
    }
  }

  // The request ends at its first zero byte.
  void zeroByteCut() {
    sendToken("tok");
    const int relays = seal->connections();
    QCOMPARE(send(QByteArray("hello\0GetSealList?InputPINDlg", 29)), QByteArray());
    QCOMPARE(messages(w.get()).last(), QStringLiteral("hello"));
    QCOMPARE(seal->connections(), relays);
    send(QByteArray("ZAMExitToken?TOKEN=t\0&", 22));
    QCOMPARE(messages(w.get()).mid(messages(w.get()).size() - 2),
             (QStringList{asked(QStringLiteral("ZAMExitToken?TOKEN=***")), QStringLiteral("ZAMExitToken?TOKEN=***")}));
    QCOMPARE(heldTokenId(), QByteArray("tok"));
  }

  // Only "ZAMSendToken" percent-decodes its request.
  void percentDecoding() {
    QByteArray json;
    QByteArray b64;
    // Pad the JSON until its base64 holds all three of "+", "/" and "=".
    for (json = "{\"TOKEN\":\"~~~>>>???\",\"SERVERIP\":\"127.0.0.1\",\"SERVERPORT\":\"" + serverPort() + "\"";;
         json += ' ') {
      b64 = payload(json + "}");
      if (b64.contains('+') && b64.contains('/') && b64.endsWith('=')) break;
    }
    QByteArray escaped = b64;
    escaped.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D");

    send("ZAMSendToken?TOKEN=" + escaped + "&");
    QCOMPARE(seal->connections(), 1);
    QCOMPARE(seal->envelopes().last(), envelope("~~~>>>???", "{\"COMCONTENT\":\"0\",\"TOKEN\":\"" + b64 + "\"}"));

    // The same escapes spoil a sign-info payload: it is no JSON then.
    send("SetSignInfo?CURQUERYID=" + escaped + "&");
    QCOMPARE(messages(w.get()).size(), 3);  // the token hand-over, then request and decoded bytes
    QCOMPARE(heldTokenId(), escaped);

    // Token release passes the escapes on as received.
    send("ZAMExitToken?TOKEN=a%2Bb%3D&");
    QCOMPARE(seal->envelopes().last(), envelope("a%2Bb%3D", "{\"COM\":\"0\",\"TOKENID\":\"a%2Bb%3D\"}"));
  }

  // Each row of the failure table: the lines the message list gains, the
  // reply, and the token id the service holds afterwards.
  void failures_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("tokenAfter");
    const QByteArray notJson = QByteArray("not json").toBase64();
    QTest::newRow("sign info without parameter")
        << QByteArray("SetSignInfo?X=1&") << QStringList{"SetSignInfo?X=1&", "SetSignInfo?X=1&"} << QByteArray("tok");
    QTest::newRow("sign info without closing &")
        << QByteArray("SetSignInfo?CURQUERYID=abc") << QStringList{"SetSignInfo?CURQUERYID=abc", "SetSignInfo?CURQUERYID=abc"}
        << QByteArray("tok");
    QTest::newRow("sign info payload not JSON")
        << QByteArray("SetSignInfo?CURQUERYID=" + notJson + "&")
        << QStringList{QString::fromLatin1("SetSignInfo?CURQUERYID=" + notJson + "&"), "not json"} << notJson;
    QTest::newRow("send token without parameter")
        << QByteArray("ZAMSendToken?X=%41&") << QStringList{"ZAMSendToken?X=%41&", "ZAMSendToken?X=A&"}
        << QByteArray("tok");
    QTest::newRow("send token without closing & (masked)")
        << QByteArray("ZAMSendToken?TOKEN=secret%41") << QStringList{"ZAMSendToken?TOKEN=***", "ZAMSendToken?TOKEN=***"}
        << QByteArray("tok");
    QTest::newRow("send token payload not JSON")
        << QByteArray("ZAMSendToken?TOKEN=" + notJson + "&") << QStringList{"ZAMSendToken?TOKEN=***&"} << QByteArray();
    QTest::newRow("exit token without parameter")
        << QByteArray("ZAMExitToken?TOKENID=x&") << QStringList{"ZAMExitToken?TOKENID=x&", "ZAMExitToken?TOKENID=x&"}
        << QByteArray("tok");
    QTest::newRow("exit token without closing & (masked)")
        << QByteArray("ZAMExitToken?TOKEN=secret") << QStringList{"ZAMExitToken?TOKEN=***", "ZAMExitToken?TOKEN=***"}
        << QByteArray("tok");
  }
  void failures() {
    QFETCH(QByteArray, request);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, tokenAfter);
    sendToken("tok");
    const int before = messages(w.get()).size();
    const int relays = seal->connections();
    QCOMPARE(send(request), QByteArray());
    lines[0] = asked(lines[0]);  // the request first, then what went wrong
    QCOMPARE(messages(w.get()).mid(before), lines);
    QCOMPARE(seal->connections(), relays);
    if (tokenAfter.isEmpty()) {
      // The send-token row: the raw parameter text is the token id now, and
      // the stored address and port still reach the server.
      QCOMPARE(heldTokenId(), QByteArray("not json").toBase64());
    } else {
      QCOMPARE(heldTokenId(), tokenAfter);
    }
  }

  void sealListNeedsTokenAndAddress() {
    // Nothing held yet: no network activity at all.
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), 0);
    QCOMPARE(messages(w.get()), QStringList{asked("GetSealList?")});
    // Address but no token id (released).
    sendToken("tok");
    send("ZAMExitToken?TOKEN=tok&");
    const int relays = seal->connections();
    QCOMPARE(send("GetSealList?"), QByteArray());
    QCOMPARE(seal->connections(), relays);
  }

  // Token values never show in the window, wherever "TOKEN=" appears.
  void messagesMaskTokens() {
    send("hello TOKEN=abc&x=1 TOKEN=def");
    QCOMPARE(messages(w.get()).last(), QStringLiteral("hello TOKEN=***&x=1 TOKEN=***"));
    sendToken("tok");
    send("ZAMExitToken?TOKEN=topsecret&");
    send("ZAMSendToken?TOKEN=top%73ecret");
    for (const QString& line : messages(w.get())) QVERIFY2(!line.contains(QLatin1String("topsecret")), qPrintable(line));
    QCOMPARE(messages(w.get()).last(), QStringLiteral("ZAMSendToken?TOKEN=***"));
  }

  // Every form in which "ZAMSendToken" finds a token -- names, separators
  // and the value itself written as percent escapes -- is masked in the
  // list, and exactly the span that is taken as the token. A payload that is
  // no JSON leaves the taken text itself as the token id, which shows what
  // was taken.
  void percentEncodedTokensMasked_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("line");
    QTest::newRow("separators escaped") << QByteArray("ZAMSendToken?TOKEN%3DS3cr3tTok%26")
                                        << QStringLiteral("ZAMSendToken?TOKEN%3D***%26");
    QTest::newRow("lower-case escapes") << QByteArray("ZAMSendToken?TOKEN%3dS3cr3tTok%26x")
                                        << QStringLiteral("ZAMSendToken?TOKEN%3d***%26x");
    QTest::newRow("name escaped") << QByteArray("ZAMSendToken?TOK%45N=S3cr3tTok&")
                                  << QStringLiteral("ZAMSendToken?TOK%45N=***&");
    QTest::newRow("all escaped") << QByteArray("ZAMSendToken?%54%4F%4B%45%4E%3DS3cr3tTok%26")
                                 << QStringLiteral("ZAMSendToken?%54%4F%4B%45%4E%3D***%26");
    // What Qt's decoding makes of a "%" with a non-digit: "%3=" reads as "=".
    QTest::newRow("odd escape") << QByteArray("ZAMSendToken?TOKEN%3=S3cr3tTok&")
                                << QStringLiteral("ZAMSendToken?TOKEN%3=***&");
    QTest::newRow("value escaped") << QByteArray("ZAMSendToken?TOKEN=S3cr%33tTok&")
                                   << QStringLiteral("ZAMSendToken?TOKEN=***&");
    // Taken up to the escaped "&"; the raw text up to the plain "&" is what
    // a token release would take, so that is hidden too.
    QTest::newRow("escaped separator first") << QByteArray("ZAMSendToken?TOKEN=S3cr3tTok%26rest&")
                                             << QStringLiteral("ZAMSendToken?TOKEN=***&");
  }
  void percentEncodedTokensMasked() {
    QFETCH(QByteArray, request);
    QFETCH(QString, line);
    sendToken("tok");
    const int before = messages(w.get()).size();
    const int relays = seal->connections();
    QCOMPARE(send(request), QByteArray());
    QCOMPARE(messages(w.get()).mid(before), QStringList{asked(line)});
    QCOMPARE(seal->connections(), relays);
    QCOMPARE(heldTokenId(), QByteArray("S3cr3tTok"));
    for (const QString& l : messages(w.get())) QVERIFY2(!l.contains(QLatin1String("S3cr")), qPrintable(l));
  }

  // The decoding that both the command and the masking use is Qt's own, byte
  // for byte, with each decoded byte traced to where it starts.
  void percentDecodingMatchesQt() {
    const QByteArray alphabet("%%%0123456789aAfFgG=&+ \xff");
    quint32 seed = 12345;
    for (int round = 0; round < 20000; ++round) {
      QByteArray raw;
      const int n = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 12;
      for (int i = 0; i < n; ++i) raw += alphabet[static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % alphabet.size()];
      std::vector<int> origin;
      const QByteArray decoded = requesttext::percentDecode(raw, &origin);
      QCOMPARE(decoded, QByteArray::fromPercentEncoding(raw, '%'));
      QCOMPARE(origin.size(), size_t(decoded.size()) + 1);
      QCOMPARE(origin.back(), raw.size());
      for (int i = 0; i < decoded.size(); ++i) {
        const int at = origin[size_t(i)];
        QVERIFY(at >= 0 && at < raw.size());
        if (raw[at] != '%') QCOMPARE(decoded[i], raw[at]);
      }
    }
  }

  void getJsonValue_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("value");
    QTest::newRow("string member") << QStringLiteral("{\"COM\":\"1\",\"DATA\":\"x\"}") << QStringLiteral("1");
    QTest::newRow("number member") << QStringLiteral("{\"COM\":1}") << QString();
    QTest::newRow("missing member") << QStringLiteral("{\"DATA\":\"x\"}") << QString();
    QTest::newRow("array") << QStringLiteral("[\"COM\"]") << QString();
    QTest::newRow("not JSON") << QStringLiteral("COM") << QString();
    QTest::newRow("unicode") << QStringLiteral("{\"COM\":\"签章\"}") << QStringLiteral("签章");
  }
  void getJsonValue() {
    QFETCH(QString, json);
    QFETCH(QString, value);
    QCOMPARE(w->GetJsonValue(json, QStringLiteral("COM")), value);
  }
};

QTEST_MAIN(CommandsTest)
#include "tst_commands.moc"

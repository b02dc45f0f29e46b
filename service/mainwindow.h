// The signing service's window: message list, tray icon, loopback server and
// the command processing behind it.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class QCloseEvent;
class QTcpServer;
class QTcpSocket;
class QTimer;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The reply to a request (empty: nothing is sent), given on the GUI thread.
  using Reply = std::function<void(QString)>;

  // Processes one request. The reply comes at once, or when the relay to the
  // remote seal server that the command needs is over; other requests are
  // served meanwhile.
  void DoIt(const QByteArray& request, Reply reply);
  // String value of a member of a JSON object text; empty on any mismatch.
  QString GetJsonValue(const QString& json, const QString& key);
  // Relays a text to the remote seal server on a thread of its own, with the
  // values kept at the time of the call; `answer` gets the server's answer,
  // or empty when none was obtained.
  void SendAndRecv(const QString& text, Reply answer);

  // Limits that keep the service available to its user.
  static constexpr int kMaxRequestBytes = 16 * 1024;  // the rest is dropped
  static constexpr int kRequestTimeoutMs = 5000;       // to send the request
  static constexpr int kMaxConnectionsPerUser = 128;   // open at once
  static constexpr int kMaxMessages = 10000;           // newest lines kept

  // For tests only: listen on another port than the fixed one (0 picks a free
  // one) and use another network library. Must be set before the first tick.
  void setListenPort(quint16 port) { m_listenPort = port; }
  void setNetLibPath(const QString& path) { m_netLibPath = path; }
  // The port actually listened on, 0 while not listening.
  quint16 listenPort() const;

 public slots:
  // Another start of the service asked for the window.
  void showOnRequest();

 protected:
  // Closing the window ends the program, also when the automatic quit on the
  // last closed window is off.
  void closeEvent(QCloseEvent* event) override;
  // Relay answers from the relay threads.
  void customEvent(QEvent* event) override;

 private slots:
  void onTimeout();
  void ShowMe(QSystemTrayIcon::ActivationReason reason);
  void on_pushButton_clicked();
  void on_pushButton_2_clicked();
  void ShowMsg(QString s);

 private:
  void onNewConnection();
  void onRequest(QTcpSocket* socket);
  // Closes connections that have not sent their request in time.
  void closeSilentConnections();
  // Ends a connection and what is counted for it.
  void release(QTcpSocket* socket);
  void reportPortHolder();
  // The parameter `name` of a command, which becomes the token id at once;
  // without it (or its closing "&") the text goes to the list once more.
  bool takeParameter(const QString& text, const QString& name, QString* parameter);
  // The PIN dialog for the connection `requester`, closed as soon as that
  // connection is gone; `gone` then tells that nobody waits for the reply.
  QString askPin(QTcpSocket* requester, bool* gone);
  QString setSignInfo(const QString& text);
  void sendToken(const QString& text, Reply reply);
  void getSealList(Reply reply);
  void exitToken(const QString& text, Reply reply);

  std::unique_ptr<Ui::MainWindow> ui;
  QSystemTrayIcon* m_trayIcon = nullptr;
  QTimer* m_timer = nullptr;
  qint32 m_tickCount = 0;
  QTcpServer* m_server = nullptr;
  QString m_tokenId;
  QString m_serverAddress;
  qint32 m_serverPort = 0;

  bool m_showRequested = false;
  // The connection whose request DoIt is processing, while it does.
  QTcpSocket* m_requester = nullptr;

  quint16 m_listenPort;
  QString m_netLibPath;

  struct Connection {
    uid_t owner;
    bool requested;  // its request has been read
    qint64 acceptedMs;
  };
  QElapsedTimer m_clock;
  QHash<QTcpSocket*, Connection> m_connections;
  QHash<uid_t, int> m_connectionsPerUser;
  // Relays under way, by number; their threads answer through customEvent
  // as long as the window lives (the gate).
  QHash<quint64, Reply> m_relays;
  quint64 m_nextRelay = 0;
  struct RelayGate;
  std::shared_ptr<RelayGate> m_relayGate;
};

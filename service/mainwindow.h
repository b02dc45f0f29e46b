// The signing service's window: message list, tray icon, loopback server and
// the command processing behind it.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>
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

  // Processes one request and returns the reply text (empty: nothing is sent).
  QString DoIt(const QByteArray& request);
  // String value of a member of a JSON object text; empty on any mismatch.
  QString GetJsonValue(const QString& json, const QString& key);
  // Relays a text to the remote seal server; the answer, or empty.
  QString SendAndRecv(const QString& text);

  // For tests only: listen on another port than the fixed one (0 picks a free
  // one) and use another network library. Must be set before the first tick.
  void setListenPort(quint16 port) { m_listenPort = port; }
  void setNetLibPath(const QString& path) { m_netLibPath = path; }
  // The port actually listened on, 0 while not listening.
  quint16 listenPort() const;

 protected:
  // Closing the window ends the program, also when the automatic quit on the
  // last closed window is off.
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void onTimeout();
  void ShowMe(QSystemTrayIcon::ActivationReason reason);
  void on_pushButton_clicked();
  void on_pushButton_2_clicked();
  void ShowMsg(QString s);

 private:
  void onNewConnection();
  void onRequest(QTcpSocket* socket);
  // The parameter `name` of a command, which becomes the token id at once;
  // without it (or its closing "&") the text goes to the list once more.
  bool takeParameter(const QString& text, const QString& name, QString* parameter);
  QString askPin();
  QString setSignInfo(const QString& text);
  QString sendToken(const QString& text);
  QString getSealList();
  QString exitToken(const QString& text);

  std::unique_ptr<Ui::MainWindow> ui;
  QSystemTrayIcon* m_trayIcon = nullptr;
  QTimer* m_timer = nullptr;
  qint32 m_tickCount = 0;
  QTcpServer* m_server = nullptr;
  QString m_tokenId;
  QString m_serverAddress;
  qint32 m_serverPort = 0;

  quint16 m_listenPort;
  QString m_netLibPath;
};

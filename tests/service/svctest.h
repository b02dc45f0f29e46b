// Test support for the signing service: a blocking loopback client on a
// worker thread, a stand-in remote seal server, a script for the PIN dialog
// and a window that already listens on a free port.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "loopback_server.h"
#include "mainwindow.h"

class QInputDialog;
class QTimer;

namespace svctest {

// One connection to the service made on a worker thread, so that the test's
// own thread stays free to run the service's event loop (wait()).
class AsyncClient {
 public:
  struct Options {
    bool send = true;          // false: connect and close without sending
    QByteArray secondPart;     // sent 300 ms after the first part
    bool leaveEarly = false;   // close right after sending, read nothing
    const std::atomic<bool>* leaveWhen = nullptr;  // close once it is true, read nothing
  };
  AsyncClient(quint16 port, QByteArray request);
  AsyncClient(quint16 port, QByteArray request, Options options);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Runs the event loop until the exchange is over; false on timeout.
  bool wait(int timeoutMs = 15000);
  bool done() const { return m_done; }
  bool connected() const { return m_connected; }
  // True when the service closed the connection (end of file or reset).
  bool closedByPeer() const { return m_closed; }
  QByteArray reply() const;

 private:
  void run(quint16 port, QByteArray request, Options options);
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_closed{false};
  mutable std::mutex m_mutex;
  QByteArray m_reply;
  std::thread m_thread;  // last: it starts once everything above is set up
};

// Sends `request` and returns the reply; fails the test (QVERIFY) on timeout.
QByteArray exchange(quint16 port, const QByteArray& request);

// A remote seal server: accepts one connection per relay, reads the envelope,
// answers with the next queued answer (none queued: closes without answer).
class SealServer {
 public:
  SealServer();
  ~SealServer();
  quint16 port() const { return m_server.port(); }
  void queueAnswer(const QByteArray& answer);
  void setDefaultAnswer(const QByteArray& answer);
  QList<QByteArray> envelopes() const;
  int connections() const;

 private:
  void answer(int fd);
  mutable std::mutex m_mutex;
  QList<QByteArray> m_answers;
  QByteArray m_defaultAnswer;
  support::LoopbackServer m_server;  // last: it serves once the above is set up
};

// Acts on PIN dialogs from inside their own event loop: each newly opened
// modal input dialog gets the next step. Dialogs beyond the steps are counted
// as unexpected and cancelled, so a faulty test cannot hang in a dialog.
class DialogScript : public QObject {
 public:
  using Step = std::function<void(QInputDialog*)>;
  DialogScript();
  void add(Step step) { m_steps.append(std::move(step)); }
  int handled() const { return m_handled; }
  int unexpected() const { return m_unexpected; }
  bool allDone() const { return m_handled >= m_steps.size(); }
  // Ready-made steps: type a PIN and press Return; press Escape.
  static Step typeAndConfirm(const QString& pin);
  static Step cancel();

 private:
  void poll();
  QTimer* m_timer;
  QList<Step> m_steps;
  int m_handled = 0;
  int m_unexpected = 0;
};

// Runs `body` inside QApplication::exec(), where Qt's automatic quit on the
// last closed window is live. Returns false if the application was asked to
// quit on its own (a Quit event) before `body` ended.
bool runInExec(const std::function<void()>& body);

// Builds a window and runs its first tick at once, listening on a free port.
std::unique_ptr<MainWindow> startService(const char* netlibPath = nullptr);
QStringList messages(MainWindow* window);
// Base64 of a JSON text, as clients put it in a parameter.
QByteArray payload(const QByteArray& json);
// A relay envelope as the seal server must receive it, built by hand.
QByteArray envelope(const QByteArray& tokenId, const QByteArray& relayText);

}  // namespace svctest

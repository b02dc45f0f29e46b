/*
 * Drives a MainWindow service from inside the test process, playing both its clients and the seal
 * server it relays to. A client does blocking socket work on its own thread, while wait() keeps Qt
 * events running on the calling thread so that a window living there can answer. The two threads
 * share only atomic flags and a reply guarded by a mutex. PIN dialogs are answered from a timer,
 * because a modal dialog runs its own event loop and the test code below it is stuck until it
 * closes.
 */
#include "svctest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <chrono>

namespace svctest {
namespace {

// Socket file descriptor closed on scope exit.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

AsyncClient::AsyncClient(quint16 port, QByteArray request) : AsyncClient(port, std::move(request), Options()) {}

AsyncClient::AsyncClient(quint16 port, QByteArray request, Options options)
    : m_thread(&AsyncClient::run, this, port, std::move(request), std::move(options)) {}

// The join runs no Qt events, so call wait() first when the service lives on this thread. With
// leaveWhen set, the flag must turn true before this point or the join never returns.
AsyncClient::~AsyncClient() {
  if (m_thread.joinable()) m_thread.join();
}

void AsyncClient::run(quint16 port, QByteArray request, Options options) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = loopback(port);
  // A failed connect also ends as done, so wait() returning true does not prove a connection;
  // connected() tells the two apart.
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    m_done = true;
    return;
  }
  m_connected = true;
  // Longer than the default 15 s of wait(), so a silent service shows up as a timeout there while
  // the thread can still end by itself.
  timeval tv{20, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (options.send) {
    ::send(s.fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
    if (!options.secondPart.isEmpty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::send(s.fd, options.secondPart.constData(), static_cast<size_t>(options.secondPart.size()), MSG_NOSIGNAL);
    }
  }
  if (options.leaveWhen) {
    while (!*options.leaveWhen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_done = true;
    return;
  }
  if (!options.send || options.leaveEarly) {
    m_done = true;
    return;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reply.append(buf, static_cast<int>(n));
      continue;
    }
    // A receive timeout also lands here with n < 0, but leaves m_closed false: the exchange is
    // done, yet the service never closed it.
    if (n == 0 || errno == ECONNRESET) m_closed = true;
    break;
  }
  m_done = true;
}

bool AsyncClient::wait(int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!m_done && std::chrono::steady_clock::now() < until) QTest::qWait(2);
  return m_done;
}

QByteArray AsyncClient::reply() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_reply;
}

QByteArray exchange(quint16 port, const QByteArray& request) {
  AsyncClient client(port, request);
  const bool finished = client.wait();
  // QVERIFY2 leaves its function with a plain return, which one returning QByteArray cannot
  // compile, hence the void lambda. After a failure the caller still gets whatever arrived.
  [&] {
    QVERIFY2(finished, "the service gave no reply in time");
    QVERIFY2(client.closedByPeer(), "the service did not close the connection");
  }();
  return client.reply();
}

// The envelope has no framing; it is a JSON object, so it is complete once it
// ends with its closing brace.
SealServer::SealServer()
    : m_server([this](int fd, const std::string&) { answer(fd); }, 0,
               [](const std::string& got) { return !got.empty() && got.back() == '}'; }) {}

SealServer::~SealServer() = default;

void SealServer::queueAnswer(const QByteArray& answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers.append(answer);
}

void SealServer::setDefaultAnswer(const QByteArray& answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_defaultAnswer = answer;
}

QList<QByteArray> SealServer::envelopes() const {
  QList<QByteArray> out;
  for (const std::string& e : m_server.requests()) out.append(QByteArray::fromStdString(e));
  return out;
}

int SealServer::connections() const { return static_cast<int>(m_server.requests().size()); }

// Queued answers go first, one per connection, then the default. With "A" queued and "B" as
// default, the first connection gets A and later ones B. An empty answer sends nothing. The lock
// is released before the send.
void SealServer::answer(int fd) {
  QByteArray answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = m_answers.isEmpty() ? m_defaultAnswer : m_answers.takeFirst();
  }
  if (!answer.isEmpty()) ::send(fd, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
}

DialogScript::DialogScript() : m_timer(new QTimer(this)) {
  connect(m_timer, &QTimer::timeout, this, &DialogScript::poll);
  m_timer->start(10);
}

void DialogScript::poll() {
  auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
  // The property marks a dialog as handled, since the timer finds the same one again every 10 ms
  // while it stays open. It is set before the step runs, because a step may process events and
  // re-enter poll().
  if (!dialog || !dialog->isVisible() || dialog->property("svctest.seen").toBool()) return;
  dialog->setProperty("svctest.seen", true);
  if (m_handled < m_steps.size()) {
    m_steps[m_handled++](dialog);
  } else {
    ++m_unexpected;
    dialog->reject();
  }
}

DialogScript::Step DialogScript::typeAndConfirm(const QString& pin) {
  return [pin](QInputDialog* dialog) {
    QLineEdit* edit = dialog->findChild<QLineEdit*>();
    QVERIFY(edit);
    for (const QChar c : pin) {
      // For "a中", 'a' (0x61) goes through keyClick, while 中 (U+4E2D) takes the other branch.
      if (c.unicode() < 0x80) {
        QTest::keyClick(edit, c.toLatin1());
      } else {  // no key code for it: a key event that carries only the text
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QApplication::sendEvent(edit, &release);
      }
    }
    QTest::keyClick(edit, Qt::Key_Return);
  };
}

DialogScript::Step DialogScript::cancel() {
  return [](QInputDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); };
}

namespace {
class QuitWatch : public QObject {
 public:
  bool quitAsked = false;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event is only noted; returning false lets it go on to the application.
    if (watched == qApp && event->type() == QEvent::Quit) quitAsked = true;
    return false;
  }
};
}  // namespace

// True needs both: body ran to its end, and no Quit event came, including during the 200 ms after
// it. The closing exit(0) ends the loop without a Quit event, so it does not count against the
// result.
bool runInExec(const std::function<void()>& body) {
  QuitWatch watch;
  qApp->installEventFilter(&watch);
  bool finished = false;
  QTimer::singleShot(0, qApp, [&] {
    body();
    finished = true;
    // Give a pending automatic quit the chance to show itself.
    QTimer::singleShot(200, qApp, [] { QCoreApplication::exit(0); });
  });
  QApplication::exec();
  qApp->removeEventFilter(&watch);
  return finished && !watch.quitAsked;
}

// Port and library path are set before the tick. onTimeout is invoked by name, so renaming it
// breaks this only at run time; the direct connection makes it finish before the window is
// returned.
std::unique_ptr<MainWindow> startService(const char* netlibPath) {
  auto window = std::make_unique<MainWindow>();
  window->setListenPort(0);
  if (netlibPath) window->setNetLibPath(QString::fromUtf8(netlibPath));
  window->show();
  // The first tick of the start-up timer, without waiting a second for it.
  QMetaObject::invokeMethod(window.get(), "onTimeout", Qt::DirectConnection);
  return window;
}

QStringList messages(MainWindow* window) {
  QStringList out;
  auto* list = window->findChild<QListWidget*>(QStringLiteral("listWidget"));
  if (!list) return out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

QByteArray payload(const QByteArray& json) { return json.toBase64(); }

// tokenId is inserted unescaped, so it must hold no quotes or backslashes. "T1" with "abc" gives
// {"TOKENID":"T1","COMCONTENT":"YWJj"}.
QByteArray envelope(const QByteArray& tokenId, const QByteArray& relayText) {
  return "{\"TOKENID\":\"" + tokenId + "\",\"COMCONTENT\":\"" + relayText.toBase64() + "\"}";
}

}  // namespace svctest

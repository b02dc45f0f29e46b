// One signing service per user and graphical session: the first start holds
// a lock and a local socket in the user's runtime directory; a later start
// in the same session asks that one to show its window and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

class OneService : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    First,      // this process is the session's service
    Another,    // the session's service was told to show its window
    Unguarded,  // no safe place to coordinate: this process serves unchecked
    Stuck,      // another start holds the session but did not answer
  };

  // `runtimeDir` empty: $XDG_RUNTIME_DIR. `session` empty: the display.
  explicit OneService(QString runtimeDir = QString(), QString session = QString(), QObject* parent = nullptr);
  ~OneService() override;

  // Becomes the session's service or tells the running one; `why` explains
  // the last two answers (and a First that could not be found by others).
  Role claim(QString* why);

  // Path of the socket, for tests.
  QString socketPath() const { return m_base + QStringLiteral(".socket"); }

 signals:
  // Another start of the service in this session wants the window shown.
  void showRequested();

 private:
  void onConnection();
  bool tellRunning(QString* why);

  QString m_base;  // folder and name, without suffix; empty: no safe folder
  QString m_unsafe;
  int m_lockFd = -1;
  QLocalServer* m_server = nullptr;
};

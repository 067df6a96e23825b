#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace murmurline {

// One running application per user: the first launch listens on a per-user local socket,
// and a later launch hands it "reopen" and exits. The socket lives in $XDG_RUNTIME_DIR,
// which only its user can enter; without one, in the temporary folder, readable by its user
// alone.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, secondary, failed };

    static constexpr const char* reopenMessage = "reopen";

    explicit SingleInstance(QString socketPath = standardSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance that listens, or tells the one already running to reopen.
    Role claim();
    // Stops listening and removes the socket, so that a program started next becomes the
    // primary instance even while this one is still ending.
    void release();

    static QString standardSocketPath();

Q_SIGNALS:
    void reopenRequested();

private:
    bool listen();
    void acceptConnections();

    QString socketPath_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace murmurline

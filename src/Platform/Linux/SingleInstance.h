#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Concurrency/Clock.h"

class QSocketNotifier;

namespace murmurline {

// One running application per user: the first launch listens on a per-user local socket,
// and a later launch hands it "reopen" and exits.
//
// The socket and a lock file beside it live in a folder only its user can enter: the user's
// runtime folder ($XDG_RUNTIME_DIR), or without one a folder of the program's own in the
// temporary folder, created 0700. A folder that belongs to someone else, or that others may
// enter, is not used. Whoever holds the lock file's exclusive lock is the primary instance,
// so that two launches at the same moment cannot both become it; a launch that finds the lock
// taken hands its "reopen" to the socket, and only to a peer of its own user.
//
// The primary instance talks only to clients of its own user, closes those that have not
// said their word within `idleLimit`, keeps at most `maximumClients` at once, and goes on
// listening when the process runs out of file descriptors.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, secondary, failed };

    static constexpr const char* reopenMessage = "reopen";
    static constexpr Duration idleLimit = std::chrono::seconds(1);
    static constexpr int maximumClients = 16;

    // `clock` times out idle clients; it outlives this object.
    explicit SingleInstance(Clock& clock, QString socketPath = standardSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance that listens, or tells the one already running to reopen. Failed
    // (with the reason logged) when the folder is not private, the lock file cannot be had,
    // the socket cannot be opened, or the one running belongs to another user.
    Role claim();
    // Stops listening, removes the socket and gives up the lock, so that a program started
    // next becomes the primary instance even while this one is still ending.
    void release();

    static QString standardSocketPath();
    // The lock file that goes with a socket.
    static QString lockPath(const QString& socketPath);

Q_SIGNALS:
    void reopenRequested();

private:
    struct Client;

    bool listen();
    void acceptConnections();
    bool acceptOneToClose();
    void readFrom(int fd);
    void closeClient(int fd);

    Clock& clock_;
    QString socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    // Held back for the moment the process runs out of descriptors: closed to accept and
    // close the waiting connection, so that it does not stay pending for ever.
    int reserveFd_ = -1;
    std::unique_ptr<QSocketNotifier> listenNotifier_;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::uint64_t clientSerial_ = 0;
    Clock::AlarmId resumeAlarm_ = 0;
};

}  // namespace murmurline

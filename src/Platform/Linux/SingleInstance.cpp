#include "Platform/Linux/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <cstring>
#include <string>
#include <thread>

#include "Base/AppIdentity.h"
#include "Base/Logger.h"

namespace murmurline {

namespace {

// A peer says one short word; anything longer is not ours.
constexpr std::size_t maximumMessage = 64;
// How long a launch keeps trying to reach the instance that holds the lock: that one may be
// between taking the lock and listening.
constexpr auto handOverPatience = std::chrono::seconds(3);
constexpr auto handOverRetry = std::chrono::milliseconds(10);
// Connections taken in one turn of the loop, so that a flood cannot hold the loop.
constexpr int acceptsPerTurn = 64;

const Logger& instanceLog() {
    static const Logger log(std::string(AppIdentity::bundleIdentifier), "instance");
    return log;
}

std::string errorText(int error) { return std::strerror(error); }

// Why `folder` is not a folder that only this user can enter, or empty when it is one.
std::string folderProblem(const std::string& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return "cannot be examined (" + errorText(errno) + ")";
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    if (info.st_uid != ::getuid()) return "belongs to user " + std::to_string(info.st_uid);
    if ((info.st_mode & 077) != 0) return "can be entered by other users";
    return {};
}

bool isPrivateFolder(const QString& folder) { return folderProblem(folder.toStdString()).empty(); }

// The user who opened the other end of a local socket, or none.
std::optional<uid_t> peerUser(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

enum class HandOver { delivered, nobodyListens, foreignPeer };

// Tells the instance listening at `path` to reopen, if it is one of this user's.
HandOver handOver(const std::string& path, uid_t& foreignUser) {
    const auto address = socketAddress(path);
    if (!address) return HandOver::nobodyListens;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return HandOver::nobodyListens;
    HandOver result = HandOver::nobodyListens;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
        const auto peer = peerUser(fd);
        if (!peer || *peer != ::getuid()) {
            foreignUser = peer.value_or(static_cast<uid_t>(-1));
            result = HandOver::foreignPeer;
        } else {
            const std::string message = std::string(SingleInstance::reopenMessage) + "\n";
            pollfd writable {fd, POLLOUT, 0};
            if (::poll(&writable, 1, 1000) == 1 &&
                ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()))
                result = HandOver::delivered;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

struct SingleInstance::Client {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::uint64_t serial = 0;
    std::string received;
    Clock::AlarmId idleAlarm = 0;
};

SingleInstance::SingleInstance(Clock& clock, QString socketPath, QObject* parent)
    : QObject(parent), clock_(clock), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::standardSocketPath() {
    const QString name = QStringLiteral("murmurline-%1.socket").arg(getuid());
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)) return QDir(runtime).filePath(name);
    // Without a runtime folder (su shells, minimal sessions) the temporary folder is shared
    // with every user: the socket goes into a folder of its own there.
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("murmurline-%1").arg(getuid()));
    return QDir(folder).filePath(QStringLiteral("instance.socket"));
}

QString SingleInstance::lockPath(const QString& socketPath) { return socketPath + QStringLiteral(".lock"); }

SingleInstance::Role SingleInstance::claim() {
    const std::string socketPath = socketPath_.toStdString();
    const std::string folder = QFileInfo(socketPath_).absolutePath().toStdString();
    const auto fail = [&](const std::string& reason) {
        instanceLog().error("A second launch cannot be told to open this one's window: " + reason);
        return Role::failed;
    };
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("the folder " + folder + " could not be created (" + errorText(errno) + ")");
    if (const auto problem = folderProblem(folder); !problem.empty())
        return fail("the folder " + folder + " " + problem);
    if (!socketAddress(socketPath)) return fail("the socket path " + socketPath + " is too long");

    if (lockFd_ < 0) {
        const std::string lock = lockPath(socketPath_).toStdString();
        lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (lockFd_ < 0) return fail("the lock file " + lock + " could not be opened (" + errorText(errno) + ")");
        struct stat info {};
        if (::fstat(lockFd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
            ::close(lockFd_);
            lockFd_ = -1;
            return fail("the lock file " + lock + " is not a file of this user's");
        }
    }

    const auto giveUp = std::chrono::steady_clock::now() + handOverPatience;
    for (;;) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            if (listen()) return Role::primary;
            const int error = errno;
            ::flock(lockFd_, LOCK_UN);
            return fail("the socket " + socketPath + " could not be opened (" + errorText(error) + ")");
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return fail("the lock could not be taken (" + errorText(errno) + ")");
        uid_t foreignUser = 0;
        switch (handOver(socketPath, foreignUser)) {
            case HandOver::delivered:
                ::close(lockFd_);
                lockFd_ = -1;
                return Role::secondary;
            case HandOver::foreignPeer:
                return fail("the socket " + socketPath + " is held by user " + std::to_string(foreignUser));
            case HandOver::nobodyListens: break;
        }
        if (std::chrono::steady_clock::now() >= giveUp)
            return fail("the instance holding " + lockPath(socketPath_).toStdString() + " does not answer");
        std::this_thread::sleep_for(handOverRetry);
    }
}

bool SingleInstance::listen() {
    const std::string path = socketPath_.toStdString();
    const auto address = socketAddress(path);
    // Whatever is left at the path is a socket of an instance that ended: the lock says no one
    // else listens, and the folder is this user's alone.
    ::unlink(path.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return false;
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, maximumClients) != 0) {
        const int error = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        errno = error;
        return false;
    }
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    listenNotifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
    connect(listenNotifier_.get(), &QSocketNotifier::activated, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::release() {
    if (resumeAlarm_ != 0) clock_.cancel(resumeAlarm_);
    resumeAlarm_ = 0;
    while (!clients_.empty()) closeClient(clients_.begin()->first);
    if (listenFd_ >= 0) {
        listenNotifier_->setEnabled(false);
        listenNotifier_.release()->deleteLater();
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(socketPath_.toStdString().c_str());
    }
    if (reserveFd_ >= 0) ::close(reserveFd_);
    reserveFd_ = -1;
    if (lockFd_ >= 0) {
        ::flock(lockFd_, LOCK_UN);
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

void SingleInstance::acceptConnections() {
    for (int turn = 0; turn < acceptsPerTurn && listenFd_ >= 0; ++turn) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                if (acceptOneToClose()) continue;
                return;
            }
            // Nothing waiting, or a transient failure: the socket stays, and the next
            // connection wakes the loop again.
            return;
        }
        const auto peer = peerUser(fd);
        if (!peer || *peer != ::getuid() || static_cast<int>(clients_.size()) >= maximumClients) {
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(client->notifier.get(), &QSocketNotifier::activated, this, [this, fd] { readFrom(fd); });
        // A client that says nothing is closed; its alarm fires on the clock's thread and
        // hands the closing to this object's thread.
        const std::uint64_t serial = client->serial = ++clientSerial_;
        client->idleAlarm = clock_.schedule(clock_.now() + idleLimit, [this, fd, serial] {
            QMetaObject::invokeMethod(
                this,
                [this, fd, serial] {
                    const auto it = clients_.find(fd);
                    if (it != clients_.end() && it->second->serial == serial) closeClient(fd);
                },
                Qt::QueuedConnection);
        });
        clients_.emplace(fd, std::move(client));
    }
}

// Out of descriptors (which the kernel reports whether or not a connection waits): a
// connection at the head of the queue would wake the loop again and again. The descriptor
// held in reserve makes room to take it and close it at once. True when one was taken.
bool SingleInstance::acceptOneToClose() {
    int error = EMFILE;
    if (reserveFd_ >= 0) {
        ::close(reserveFd_);
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (reserveFd_ >= 0 && (fd >= 0 || error == EAGAIN || error == EWOULDBLOCK)) return fd >= 0;
    }
    // Not even that: stop listening for a while rather than spin, and keep the socket.
    listenNotifier_->setEnabled(false);
    if (resumeAlarm_ != 0) clock_.cancel(resumeAlarm_);
    resumeAlarm_ = clock_.schedule(clock_.now() + idleLimit, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (listenNotifier_) listenNotifier_->setEnabled(true);
            },
            Qt::QueuedConnection);
    });
    return false;
}

void SingleInstance::readFrom(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& client = *it->second;
    char buffer[maximumMessage + 1];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;
        client.received.append(buffer, static_cast<std::size_t>(n));
        const auto newline = client.received.find('\n');
        if (newline != std::string::npos) {
            const bool reopen = newline <= maximumMessage &&
                                QByteArray::fromStdString(client.received.substr(0, newline)).trimmed() == reopenMessage;
            closeClient(fd);
            if (reopen) Q_EMIT reopenRequested();
            return;
        }
        if (client.received.size() > maximumMessage) break;
    }
    closeClient(fd);
}

void SingleInstance::closeClient(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    clock_.cancel(it->second->idleAlarm);
    // The notifier may be the one whose signal is running.
    it->second->notifier->setEnabled(false);
    it->second->notifier.release()->deleteLater();
    ::close(fd);
    clients_.erase(it);
}

}  // namespace murmurline

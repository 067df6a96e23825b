#include "Platform/Linux/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace murmurline {

namespace {

constexpr int connectTimeoutMs = 1000;
// A peer says one short word; anything longer is not ours.
constexpr qint64 maximumMessage = 64;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::standardSocketPath() {
    const QString name = QStringLiteral("murmurline-%1.socket").arg(getuid());
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(name);
    return QDir(QDir::tempPath()).filePath(name);
}

SingleInstance::Role SingleInstance::claim() {
    QLocalSocket peer;
    peer.connectToServer(socketPath_);
    if (peer.waitForConnected(connectTimeoutMs)) {
        peer.write(reopenMessage);
        peer.write("\n");
        peer.waitForBytesWritten(connectTimeoutMs);
        peer.disconnectFromServer();
        return Role::secondary;
    }
    // Nobody answers: a socket file left by a process that ended is removed first.
    QLocalServer::removeServer(socketPath_);
    return listen() ? Role::primary : Role::failed;
}

void SingleInstance::release() {
    if (!server_) return;
    server_->close();
    server_.reset();
    QLocalServer::removeServer(socketPath_);
}

bool SingleInstance::listen() {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* connection = server_->nextPendingConnection()) {
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
            if (connection->bytesAvailable() > maximumMessage) {
                connection->abort();
                return;
            }
            if (!connection->canReadLine()) return;
            const QByteArray line = connection->readLine(maximumMessage).trimmed();
            if (line == reopenMessage) Q_EMIT reopenRequested();
            connection->disconnectFromServer();
        });
    }
}

}  // namespace murmurline

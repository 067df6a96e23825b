#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace murmurline {

// Turns SIGTERM, SIGINT and SIGHUP into one signal on the Qt loop, so that a logout, Ctrl-C
// or `systemctl --user stop` ends the application through the same orderly quit as its menu.
// The handler only writes a byte to a pipe; everything else runs on the loop. One per process.
class QuitSignals final : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

Q_SIGNALS:
    void quitRequested(int signalNumber);

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace murmurline

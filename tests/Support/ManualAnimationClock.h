#pragma once

#include <QAnimationDriver>
#include <QApplication>

namespace murmurline {

// Drives Qt's animations from a clock the test moves, so a transition's middle and end can
// be looked at without waiting for them.
class ManualAnimationClock final : public QAnimationDriver {
public:
    ManualAnimationClock() { install(); }

    // Qt counts a driver's time from its start, which comes again after every idle spell.
    qint64 elapsed() const override { return now_ - startedAt_; }

    // Runs the animations as they are `milliseconds` later. Qt takes a new animation in on
    // the next turn of its loop and the tick after that, so both come first, at the old time.
    void advance(qint64 milliseconds) {
        for (int turn = 0; turn < 2; ++turn) {
            QApplication::processEvents();
            if (isRunning()) QAnimationDriver::advance();
        }
        now_ += milliseconds;
        if (isRunning()) QAnimationDriver::advance();
        QApplication::processEvents();
    }

protected:
    void start() override {
        startedAt_ = now_;
        QAnimationDriver::start();
    }

private:
    qint64 now_ = 0;
    qint64 startedAt_ = 0;
};

}  // namespace murmurline

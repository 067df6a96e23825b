#include "Platform/Linux/EvdevKeyReader.h"

#include <cerrno>
#include <unistd.h>

namespace murmurline {

namespace {
Timestamp timestampOf(const input_event& event) {
    // The devices are switched to CLOCK_MONOTONIC, the time line of the system's clock.
    return Timestamp(std::chrono::seconds(event.input_event_sec) +
                     std::chrono::microseconds(event.input_event_usec));
}
}  // namespace

EvdevKeyReader::EvdevKeyReader(int inputFd, int outputFd, KeyStateQuery keyState)
    : inputFd_(inputFd), outputFd_(outputFd), keyState_(std::move(keyState)) {}

EvdevKeyReader::Status EvdevKeyReader::pump(const KeyboardEventTap::Filter& filter) {
    input_event records[64];
    while (!gone_) {
        const ssize_t got = ::read(inputFd_, records, sizeof records);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return Status::drained;
            return Status::gone;  // ENODEV: unplugged
        }
        if (got == 0) return Status::gone;
        // The kernel hands out whole records; a pipe might not, and a torn tail is dropped.
        const auto count = static_cast<std::size_t>(got) / sizeof(input_event);
        for (std::size_t i = 0; i < count && !gone_; ++i) handle(records[i], filter);
    }
    return Status::gone;
}

void EvdevKeyReader::handle(const input_event& event, const KeyboardEventTap::Filter& filter) {
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
        dropping_ = true;
        frame_.clear();
        return;
    }
    if (dropping_) {
        if (event.type == EV_SYN && event.code == SYN_REPORT) {
            dropping_ = false;
            if (!resync(event, filter)) gone_ = true;
        }
        return;
    }
    if (event.type == EV_KEY && event.code < KEY_CNT) {
        handleKey(event, filter);
        return;
    }
    frame_.push_back(event);
    if (event.type == EV_SYN && event.code == SYN_REPORT) flush();
}

void EvdevKeyReader::handleKey(const input_event& event, const KeyboardEventTap::Filter& filter) {
    using Kind = KeyboardEventTap::KeyEvent::Kind;
    if (event.value != 2) keysDown_.set(event.code, event.value != 0);
    const KeyboardEventTap::KeyEvent key{event.value == 0 ? Kind::keyUp : Kind::keyDown, event.code,
                                         event.value == 2, false, timestampOf(event)};
    if (filter(key) != KeyboardEventTap::Verdict::consume) frame_.push_back(event);
}

bool EvdevKeyReader::resync(const input_event& report, const KeyboardEventTap::Filter& filter) {
    const auto state = keyState_();
    if (!state) return false;
    // Releases first, so that a key pressed during the gap never overlaps one let go before it.
    for (const bool down : {false, true}) {
        for (unsigned code = 0; code < KEY_CNT; ++code) {
            if ((*state)[code] != down || keysDown_[code] == down) continue;
            input_event replay = report;
            replay.type = EV_KEY;
            replay.code = static_cast<decltype(replay.code)>(code);
            replay.value = down ? 1 : 0;
            handleKey(replay, filter);
        }
    }
    frame_.push_back(report);
    flush();
    return true;
}

bool EvdevKeyReader::emitPressIfHeld(int keyCode) {
    if (outputFd_ < 0 || keyCode < 0 || keyCode >= KEY_CNT || !keysDown_[static_cast<std::size_t>(keyCode)])
        return false;
    // A frame of its own, ahead of the frame being read: the key goes down before the one
    // that made it wanted.
    input_event press[2]{};
    press[0].type = EV_KEY;
    press[0].code = static_cast<decltype(press[0].code)>(keyCode);
    press[0].value = 1;
    press[1].type = EV_SYN;
    press[1].code = SYN_REPORT;
    write(press, 2);
    return true;
}

void EvdevKeyReader::flush() {
    // A frame of nothing but its report is dropped: it was all consumed keys.
    const bool onlyReport = frame_.size() == 1;
    if (!onlyReport && !frame_.empty()) write(frame_.data(), frame_.size());
    frame_.clear();
}

void EvdevKeyReader::write(const input_event* events, std::size_t count) {
    if (outputFd_ < 0) return;
    const char* bytes = reinterpret_cast<const char*>(events);
    std::size_t left = count * sizeof(input_event);
    while (left > 0) {
        const ssize_t wrote = ::write(outputFd_, bytes, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // the clone is gone; the device's own removal follows
        bytes += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

}  // namespace murmurline

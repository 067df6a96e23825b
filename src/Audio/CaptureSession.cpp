#include "Audio/CaptureSession.h"

#include <fmt/format.h>

#include <system_error>

#include "Audio/CaptureFormatConverter.h"
#include "Audio/OnceFlag.h"
#include "Concurrency/AsyncChannel.h"
#include "Concurrency/JoinHandle.h"
#include "Base/AppIdentity.h"
#include "System/VocalithLog.h"

namespace murmurline {
namespace {

Task<std::optional<AudioRecording>> receiveRecording(
    std::shared_ptr<AsyncChannel<AudioRecording>> result) {
    co_return co_await result->receive();
}

}  // namespace

// What one device capture feeds into the audio queue: its own conversion state, so that a
// rebuild on another device starts a fresh filter.
struct CaptureSession::Feed {
    explicit Feed(const Resampler& resampler) : converter(resampler) {}
    CaptureFormatConverter converter;
};

std::shared_ptr<CaptureSession> CaptureSession::make(Environment environment,
                                                     std::filesystem::path fileURL,
                                                     std::optional<std::string> preferredDeviceUID,
                                                     BufferHandler bufferHandler,
                                                     std::shared_ptr<CaptureSession> predecessor) {
    return std::shared_ptr<CaptureSession>(
        new CaptureSession(std::move(environment), std::move(fileURL),
                           std::move(preferredDeviceUID), std::move(bufferHandler),
                           std::move(predecessor)));
}

CaptureSession::CaptureSession(Environment environment, std::filesystem::path fileURL,
                               std::optional<std::string> preferredDeviceUID,
                               BufferHandler bufferHandler,
                               std::shared_ptr<CaptureSession> predecessor)
    : environment_(std::move(environment)),
      controlLabel_(fmt::format("{}.capture.{}", AppIdentity::bundleIdentifier,
                                environment_.makeUUID())),
      audioLabel_(fmt::format("{}.capture.audio.{}", AppIdentity::bundleIdentifier,
                              environment_.makeUUID())),
      control_(environment_.makeSerialQueue(controlLabel_)),
      audio_(environment_.makeSerialQueue(audioLabel_)),
      fileURL_(std::move(fileURL)),
      preferredDeviceUID_(std::move(preferredDeviceUID)),
      bufferHandler_(std::move(bufferHandler)),
      predecessor_(std::move(predecessor)),
      startedAt_(environment_.clock->now()),
      lastProgressAt_(startedAt_) {}

// A file that was never handed over belongs to nobody once its capture is gone.
CaptureSession::~CaptureSession() {
    if (handedOver_) return;
    capture_.reset();
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

void CaptureSession::setOnEvent(EventHandler onEvent) { onEvent_ = std::move(onEvent); }

void CaptureSession::emit(const MicrophoneRecorderEvent& event) const {
    if (onEvent_) onEvent_(event);
}

void CaptureSession::begin() {
    control_->post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        if (!self->predecessor_) {
            self->predecessorWaitOver_ = true;
            self->attemptStart();
            return;
        }
        // The previous recording may still hold the microphone; give it a moment to let go,
        // but never more than `predecessorWait`.
        self->predecessorJob_ =
            runAfter(*self->environment_.clock, *self->control_, predecessorWait, [weak] {
                if (const auto self = weak.lock()) self->startAfterPredecessor();
            });
        // The predecessor may tear down long after this capture is gone (its start can hang
        // for as long as the device pleases), so this capture's queue is reached only
        // through a live capture.
        self->predecessor_->whenTornDown([weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->control_->post([weak] {
                if (const auto self = weak.lock()) self->startAfterPredecessor();
            });
        });
    });
}

void CaptureSession::startAfterPredecessor() {
    if (predecessorWaitOver_) return;
    predecessorWaitOver_ = true;
    predecessorJob_.cancel();
    predecessor_.reset();
    attemptStart();
}

void CaptureSession::whenTornDown(std::function<void()> callback) {
    {
        std::lock_guard guard(lock_);
        if (!teardownLeft_) {
            teardownWaiters_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

void CaptureSession::attemptStart() {
    {
        std::lock_guard guard(lock_);
        if (isStoppedLocked()) return;
    }
    ++attempt_;

    // The open can hang as long as the audio server pleases; like the start call, it is
    // given up after its own time-out.
    armStartTimeout("Microphone did not open", openTimeout);
    std::optional<AudioCaptureDevice::Device> device;
    if (preferredDeviceUID_) device = environment_.devices->device(*preferredDeviceUID_);
    if (!device) device = environment_.devices->defaultDevice();
    if (!device) {
        completeStartCall();
        retryOrFail("no microphone available");
        return;
    }
    const std::string name = device->localizedName;

    const std::uint64_t generation = generation_ + 1;
    const auto feed = std::make_shared<Feed>(*environment_.resampler);
    const std::weak_ptr<CaptureSession> weak = weak_from_this();
    Executor* audio = audio_.get();
    Executor* control = control_.get();
    // These run on the audio system's threads: they only hand on, and never hold the
    // capture, so that it is never destroyed there.
    AudioCaptureDevice::Callbacks callbacks{
        [weak, audio, feed](AudioPCMBuffer buffer) {
            audio->post([weak, feed, buffer = std::move(buffer)] {
                if (const auto self = weak.lock()) self->deliver(*feed, buffer);
            });
        },
        [weak, control, generation](std::string_view description) {
            std::string reason = "capture runtime error: " +
                                 (description.empty() ? std::string("unknown")
                                                      : std::string(description));
            control->post([weak, reason = std::move(reason), generation] {
                if (const auto self = weak.lock()) self->rebuild(reason, Duration::zero(), generation);
            });
        },
        [weak, control, generation] {
            control->post([weak, generation] {
                if (const auto self = weak.lock())
                    self->rebuild("microphone disconnected", disconnectionRebuildDelay, generation);
            });
        }};

    std::unique_ptr<AudioCaptureDevice::Capture> capture;
    try {
        capture = environment_.devices->makeCapture(*device, std::move(callbacks));
    } catch (const AudioCaptureDevice::Error& error) {
        completeStartCall();
        retryOrFail(name + " could not be opened: " + error.what());
        return;
    }
    completeStartCall();

    switch (ensureSink()) {
    case SinkState::ready: break;
    // Stopped or given up while the open hung: a file made now would outlive everyone who
    // could delete it.
    case SinkState::stopped: return;
    case SinkState::failed: fail(fileCreationFailedMessage); return;
    }

    armStartTimeout("Microphone " + name + " did not start", startTimeout);
    const bool started = capture->startRunning();
    completeStartCall();
    if (!started || !capture->isRunning()) {
        retryOrFail(name + " did not start");
        return;
    }

    capture_ = std::move(capture);
    feed_ = feed;
    generation_ = generation;
    running_ = true;
    {
        std::lock_guard guard(lock_);
        // Abandoned or stopped while the start call blocked: the teardown queued behind this
        // attempt stops the device; nothing is reported for a capture nobody listens to.
        if (isStoppedLocked()) return;
        framesAtSessionStart_ = sinkFramesLocked();
    }
    lastProgressFrames_ = framesAtSessionStart_;
    lastProgressAt_ = environment_.clock->now();

    VocalithLog::audio().info(fmt::format("Microphone started: {} ({}), attempt {}, rebuild {}",
                                          name, device->uniqueID, attempt_, rebuilds_));
    if (rebuilds_ == 0) {
        emit(MicrophoneRecorderEvent::started(name, AudioFormat::captureFormat().sampleRate, 1,
                                              attempt_));
    } else {
        emit(MicrophoneRecorderEvent::recovered(rebuilds_));
    }
    scheduleWatchdog(generation);
}

void CaptureSession::retryOrFail(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (isStoppedLocked()) return;
    }
    if (attempt_ >= maximumAttempts) {
        VocalithLog::audio().error(
            fmt::format("Microphone start gave up after {} attempts ({})", attempt_, reason));
        fail(unavailableMessage);
        return;
    }
    VocalithLog::audio().info(
        fmt::format("Microphone start attempt {} failed ({}); retrying", attempt_, reason));
    attemptJob_ = runAfter(*environment_.clock, *control_, retryDelay,
                           [weak = weak_from_this()] {
                               if (const auto self = weak.lock()) self->attemptStart();
                           });
}

CaptureSession::SinkState CaptureSession::ensureSink() {
    std::lock_guard guard(lock_);
    if (isStoppedLocked()) return SinkState::stopped;
    if (sink_) return SinkState::ready;
    try {
        auto file = environment_.files->createPrivately(fileURL_, AudioFormat::captureFormat());
        sink_ = std::make_shared<AudioRecordingSink>(AudioFormat::captureFormat(), std::move(file),
                                                     bufferHandler_);
        return SinkState::ready;
    } catch (const AudioFileWriter::Error& error) {
        VocalithLog::audio().error(
            fmt::format("Recording file could not be created: {}", error.what()));
        return SinkState::failed;
    }
}

void CaptureSession::completeStartCall() {
    std::lock_guard guard(lock_);
    startCompleted_ = true;
}

void CaptureSession::armStartTimeout(const std::string& failure, Duration timeout) {
    std::uint64_t token;
    {
        std::lock_guard guard(lock_);
        token = ++startToken_;
        startCompleted_ = false;
    }
    startTimeoutJob_ = runAfter(
        *environment_.clock, *environment_.timeoutQueue, timeout,
        [weak = weak_from_this(), token, failure, timeout] {
            const auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock_);
                // A stop asked for meanwhile owns the outcome: it reports the recording (or
                // its own time-out) and the file must survive for it.
                if (self->startCompleted_ || self->startToken_ != token || self->isStoppedLocked())
                    return;
                self->abandoned_ = true;
            }
            VocalithLog::audio().error(fmt::format("{} within {:f} s; abandoning the session", failure,
                                                   toSeconds(timeout)));
            self->emit(MicrophoneRecorderEvent::failed(std::string(startTimedOutMessage)));
            // Queued behind the blocked start call: it runs once that call returns.
            self->control_->post([self] {
                self->tearDown();
                self->afterAudioDrains([](CaptureSession& capture) {
                    {
                        std::lock_guard guard(capture.lock_);
                        capture.sink_.reset();
                    }
                    capture.deleteFileUnlessHandedOver();
                });
            });
        });
}

void CaptureSession::rebuild(const std::string& reason, Duration delay, std::uint64_t generation) {
    {
        std::lock_guard guard(lock_);
        if (isStoppedLocked()) return;
    }
    // A second trigger for the same device capture finds it torn down already.
    if (!running_ || generation != generation_) return;
    tearDown();
    ++rebuilds_;
    const bool digitalSilence = reason.starts_with("digital silence");
    if (rebuilds_ > maximumRebuilds || (digitalSilence && rebuilds_ > 1)) {
        VocalithLog::audio().error(
            fmt::format("Microphone gave up after {} rebuilds ({})", rebuilds_, reason));
        fail(digitalSilence ? silenceMessage : stoppedDeliveringMessage);
        return;
    }
    VocalithLog::audio().info(fmt::format("Rebuilding microphone capture ({})", reason));
    attempt_ = 0;
    attemptJob_ = runAfter(*environment_.clock, *control_, delay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->attemptStart();
    });
}

void CaptureSession::scheduleWatchdog(std::uint64_t generation) {
    watchdogJob_ = runAfter(*environment_.clock, *control_, watchdogInterval,
                            [weak = weak_from_this(), generation] {
                                if (const auto self = weak.lock()) self->watchdogTick(generation);
                            });
}

void CaptureSession::watchdogTick(std::uint64_t generation) {
    std::int64_t frames;
    bool nonZero;
    {
        std::lock_guard guard(lock_);
        if (isStoppedLocked()) return;
        if (!running_ || generation != generation_) return;
        frames = sinkFramesLocked();
        nonZero = nonZeroDetected_;
    }
    const Timestamp now = environment_.clock->now();
    if (frames != lastProgressFrames_) {
        if (!nonZero && now - lastProgressAt_ >= silenceLimit && frames != framesAtSessionStart_) {
            rebuild(std::string(digitalSilenceReason), Duration::zero(), generation);
            return;
        }
        lastProgressFrames_ = frames;
        if (nonZero) lastProgressAt_ = now;
        scheduleWatchdog(generation);
        return;
    }
    const Duration elapsed = now - lastProgressAt_;
    if (frames == framesAtSessionStart_) {
        if (elapsed >= noAudioLimit) {
            rebuild(std::string(noAudioReason), Duration::zero(), generation);
            return;
        }
    } else if (elapsed >= stallLimit) {
        rebuild(std::string(stallReason), Duration::zero(), generation);
        return;
    }
    scheduleWatchdog(generation);
}

void CaptureSession::tearDown() {
    watchdogJob_.cancel();
    if (capture_) {
        if (capture_->isRunning()) capture_->stopRunning();
        // Once the device capture is gone no buffer of it can arrive; the converter's tail
        // goes to the file behind the buffers already queued.
        capture_.reset();
    }
    if (feed_) {
        audio_->post([weak = weak_from_this(), feed = std::move(feed_)] {
            const auto self = weak.lock();
            if (!self) return;
            if (auto tail = feed->converter.flush()) self->accept(*tail);
        });
        feed_.reset();
    }
    running_ = false;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard guard(lock_);
        if (!teardownLeft_) {
            teardownLeft_ = true;
            waiters.swap(teardownWaiters_);
        }
    }
    for (auto& waiter : waiters) waiter();
}

void CaptureSession::afterAudioDrains(std::function<void(CaptureSession&)> step) {
    audio_->post([self = shared_from_this(), step = std::move(step)]() mutable {
        Executor& control = *self->control_;
        control.post([self = std::move(self), step = std::move(step)] { step(*self); });
    });
}

void CaptureSession::deleteFileUnlessHandedOver() {
    {
        std::lock_guard guard(lock_);
        if (handedOver_) return;
    }
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

void CaptureSession::fail(std::string_view message) {
    {
        std::lock_guard guard(lock_);
        abandoned_ = true;
    }
    tearDown();
    afterAudioDrains([message = std::string(message)](CaptureSession& capture) {
        {
            std::lock_guard guard(capture.lock_);
            capture.sink_.reset();
        }
        capture.deleteFileUnlessHandedOver();
        capture.emit(MicrophoneRecorderEvent::failed(message));
    });
}

void CaptureSession::abandon() {
    {
        std::lock_guard guard(lock_);
        abandoned_ = true;
    }
    control_->post([self = shared_from_this()] {
        self->tearDown();
        self->afterAudioDrains([](CaptureSession& capture) {
            {
                std::lock_guard guard(capture.lock_);
                capture.sink_.reset();
            }
            capture.deleteFileUnlessHandedOver();
        });
    });
}

Task<AudioRecording> CaptureSession::finish(Duration timeout) {
    auto once = std::make_shared<OnceFlag>();
    auto result = std::make_shared<AsyncChannel<AudioRecording>>();
    {
        std::lock_guard guard(lock_);
        stopRequested_ = true;
    }
    // Armed before the control queue can possibly answer, so that the slot is touched on
    // this thread alone.
    stopTimeoutJob_ = runAfter(
        *environment_.clock, *environment_.timeoutQueue, timeout,
        [weak = weak_from_this(), once, result, timeout] {
            const auto self = weak.lock();
            if (!self || !once->claim()) return;
            VocalithLog::audio().error(fmt::format(
                "Microphone stop timed out after {:f} s; abandoning the session", toSeconds(timeout)));
            std::optional<std::string> fileError;
            {
                std::lock_guard guard(self->lock_);
                self->abandoned_ = true;
                self->handedOver_ = true;
                if (self->writeFailed_) fileError = std::string(fileWriteFailedMessage);
            }
            result->send({self->fileURL_, self->currentDuration(), false, std::move(fileError)});
        });
    control_->post([self = shared_from_this(), once, result] {
        self->finishOnControlQueue(once, result);
    });
    const std::filesystem::path fileURL = fileURL_;
    // A stop cannot be called off: once asked for, the capture hands the file over (complete,
    // or incomplete at the time-out), and a caller that stopped waiting would leave it
    // behind with nobody to delete it. So the wait is a job of its own, which the caller's
    // stop request does not reach, and its result is taken in any case.
    const JoinHandle<std::optional<AudioRecording>> arrival =
        spawn(*environment_.timeoutQueue, receiveRecording(std::move(result)));
    std::optional<AudioRecording> recording;
    try {
        recording = co_await arrival.uncancellable();
    } catch (const CancellationError&) {
        // The wait's queue went away unrun: the caller still owns the file.
    }
    co_return recording ? std::move(*recording) : AudioRecording{fileURL, 0, false, std::nullopt};
}

void CaptureSession::finishOnControlQueue(std::shared_ptr<OnceFlag> once,
                                          std::shared_ptr<AsyncChannel<AudioRecording>> result) {
    tearDown();
    afterAudioDrains([once, result](CaptureSession& capture) {
        bool abandoned;
        std::optional<std::string> fileError;
        {
            std::lock_guard guard(capture.lock_);
            capture.finished_ = true;
            abandoned = capture.abandoned_;
            if (capture.writeFailed_) fileError = std::string(fileWriteFailedMessage);
        }
        const double duration = capture.currentDuration();
        {
            std::lock_guard guard(capture.lock_);
            // The last reference: every buffer is written, so this closes the file.
            capture.sink_.reset();
        }
        if (!once->claim()) return;
        // A capture that was given up (its start timed out, or it failed) may have lost its
        // file already; it is never reported complete.
        {
            std::lock_guard guard(capture.lock_);
            capture.handedOver_ = true;
        }
        result->send({capture.fileURL_, duration, !abandoned, std::move(fileError)});
    });
}

void CaptureSession::deliver(Feed& feed, const AudioPCMBuffer& deviceBuffer) {
    {
        std::lock_guard guard(lock_);
        if (abandoned_ || finished_ || !sink_) return;
    }
    if (auto converted = feed.converter.convert(deviceBuffer)) accept(*converted);
}

void CaptureSession::accept(const AudioPCMBuffer& buffer) {
    std::shared_ptr<AudioRecordingSink> sink;
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (abandoned_ || finished_ || !sink_) return;
        if (!isCaptureBuffer(buffer)) return;
        sink = sink_;
        if (!firstBufferAt_) {
            firstBufferAt_ = environment_.clock->now();
            first = true;
        }
    }
    // A refused write (a full disk) does not end the recording: the live transcript goes on
    // without the file, and the recording remembers that its file is short.
    const AudioRecordingSink::Reception reception = sink->receive(buffer);
    if (!reception.written) {
        {
            std::lock_guard guard(lock_);
            writeFailed_ = true;
        }
        if (!reception.firstError.empty())
            VocalithLog::audio().error(
                fmt::format("Recording file could not be written: {}", reception.firstError));
    }
    if (reception.peak > 0) {
        std::lock_guard guard(lock_);
        nonZeroDetected_ = true;
    }
    if (first) {
        const double latency = toSeconds(*firstBufferAt_ - startedAt_);
        VocalithLog::audio().info(fmt::format("First microphone buffer after {:f} s", latency));
        emit(MicrophoneRecorderEvent::firstBuffer(latency));
    }
}

bool CaptureSession::isCaptureBuffer(const AudioPCMBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    return buffer.frameLength() > 0 && buffer.hasFloatChannelData() &&
           format.sampleRate == AudioFormat::captureFormat().sampleRate &&
           format.channelCount == 1;
}

std::int64_t CaptureSession::sinkFramesLocked() const { return sink_ ? sink_->frames() : 0; }

double CaptureSession::currentDuration() const {
    std::lock_guard guard(lock_);
    if (!sink_) return 0;
    const double rate = sink_->format().sampleRate;
    return rate > 0 ? static_cast<double>(sink_->frames()) / rate : 0;
}

bool CaptureSession::nonZeroDetected() const {
    std::lock_guard guard(lock_);
    return nonZeroDetected_;
}

double CaptureSession::level() const {
    std::lock_guard guard(lock_);
    return sink_ ? sink_->level() : 0;
}

}  // namespace murmurline

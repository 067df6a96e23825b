/*
 * Runs audio capture and its connection against PulseAudio: finding sources, recording, sources
 * that stall or vanish, and servers that cannot be reached or stay silent. The fixture makes sure
 * a test server is running before each of its cases, and virtual microphones provide the sources.
 * A capture reports through callbacks that update a Delivered under its mutex and wake the test
 * thread, which waits there with a time limit. The last two tests do without the fixture: they
 * redirect PULSE_SERVER before a connection is created and restore it at the end.
 */
#include "Platform/Linux/PulseAudioCaptureDevice.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioPermissions.h"
#include "Support/TemporaryFolder.h"
#include "Support/PulseAudioTestServer.h"

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// What a capture delivered, for a test thread to wait on.
struct Delivered {
    // Guards the results below; a test that reads them outside waitFor has to lock it too.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t frames = 0;
    double sumOfSquares = 0;
    AudioFormat format;
    int disconnections = 0;
    std::vector<std::string> errors;

    // The lambdas keep a bare this, so the object must outlive the capture. The tests declare it
    // before run, which is therefore destroyed first.
    AudioCaptureDevice::Callbacks callbacks() {
        return {[this](AudioPCMBuffer buffer) {
                    std::lock_guard guard(mutex);
                    format = buffer.format();
                    const auto samples = buffer.floatChannelData(0);
                    // The channels are read as one interleaved run from the first pointer: 480
                    // frames of 2 channels are 960 samples.
                    for (std::size_t i = 0; i < buffer.frameLength() * format.channelCount; ++i)
                        sumOfSquares += samples[i] * samples[i];
                    frames += buffer.frameLength();
                    changed.notify_all();
                },
                [this](std::string_view error) {
                    std::lock_guard guard(mutex);
                    errors.emplace_back(error);
                    changed.notify_all();
                },
                [this] {
                    std::lock_guard guard(mutex);
                    ++disconnections;
                    changed.notify_all();
                }};
    }

    // The predicate is called with the mutex held, so it must not lock it again. A result that
    // arrived before the call counts at once, and false means the limit passed with the predicate
    // still unmet.
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }
};

class PulseAudioCaptureDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a server.
        if (!PulseAudioTestServer::ensureRunning()) FAIL() << PulseAudioTestServer::problem();
    }
    // Declared before capture because members are initialised in order and capture is built from
    // it.
    std::shared_ptr<PulseAudioConnection> connection = std::make_shared<PulseAudioConnection>();
    PulseAudioCaptureDevice capture{connection};
};

TEST_F(PulseAudioCaptureDeviceTest, FindsMicrophonesByUniqueIdentifierOnly) {
    VirtualMicrophone microphone("Desk Microphone");
    const auto device = capture.device(microphone.sourceName());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->uniqueID, microphone.sourceName());
    EXPECT_EQ(device->localizedName, "Desk Microphone");

    EXPECT_FALSE(capture.device(microphone.sinkName() + ".monitor")) << "a monitor is no microphone";
    EXPECT_FALSE(capture.device("murmurline_no_such_source"));
    EXPECT_FALSE(capture.device(""));
}

TEST_F(PulseAudioCaptureDeviceTest, CapturesWhatIsPlayedInTheDevicesFormat) {
    VirtualMicrophone microphone("Speech Microphone");
    TemporaryFolder folder;
    const auto phrase = SpokenPhrase::make(folder.path(), "Testing the microphone.");
    Delivered delivered;
    auto run = capture.makeCapture(*capture.device(microphone.sourceName()), delivered.callbacks());
    ASSERT_TRUE(run->startRunning());
    EXPECT_TRUE(run->isRunning());
    // Played only after the capture has started, so the beginning of the phrase is not missed.
    microphone.play(phrase.file);
    ASSERT_TRUE(delivered.waitFor([&](const Delivered& d) {
        // Seconds times frames per second: a phrase of 1.5 s needs 72000 frames, however many
        // channels there are.
        return d.frames >= static_cast<std::size_t>(phrase.duration * 48000);
    }));
    run->stopRunning();
    EXPECT_FALSE(run->isRunning());
    // Released before run is destroyed, since locals go in reverse order, so a late callback could
    // not block on it.
    std::lock_guard guard(delivered.mutex);
    EXPECT_EQ(delivered.format,
              (AudioFormat{AudioFormat::CommonFormat::pcmFloat32, 48000, 2, true}));
    // Silence also adds frames, but its squares sum to zero, so the frame count alone would not
    // prove that sound arrived.
    EXPECT_GT(delivered.sumOfSquares, 1.0) << "speech was heard";
    EXPECT_TRUE(delivered.errors.empty());
}

TEST_F(PulseAudioCaptureDeviceTest, StalledSourceStartsButDeliversNothing) {
    StalledMicrophone microphone("Stalled Microphone");
    Delivered delivered;
    auto run = capture.makeCapture(*capture.device(microphone.sourceName()), delivered.callbacks());
    ASSERT_TRUE(run->startRunning());
    // Success means waiting out the whole limit, hence 1 s instead of the default 10 s.
    EXPECT_FALSE(delivered.waitFor([](const Delivered& d) { return d.frames > 0; }, 1s));
}

TEST_F(PulseAudioCaptureDeviceTest, RemovedSourceReportsDisconnection) {
    VirtualMicrophone microphone("Unplugged Microphone");
    Delivered delivered;
    auto run = capture.makeCapture(*capture.device(microphone.sourceName()), delivered.callbacks());
    ASSERT_TRUE(run->startRunning());
    // Waiting for the first frames ensures that the source is removed from a capture that is
    // already delivering.
    ASSERT_TRUE(delivered.waitFor([](const Delivered& d) { return d.frames > 0; }));
    microphone.removeSource();
    ASSERT_TRUE(delivered.waitFor([](const Delivered& d) { return d.disconnections > 0; }));
    EXPECT_FALSE(run->isRunning());
    EXPECT_FALSE(capture.device(microphone.sourceName()));
}

TEST_F(PulseAudioCaptureDeviceTest, VanishedDeviceCannotBeOpened) {
    auto microphone = std::make_unique<VirtualMicrophone>("Gone Microphone");
    // The description is copied while the source exists, so it can still be passed on after the
    // microphone is destroyed.
    const auto device = *capture.device(microphone->sourceName());
    microphone.reset();
    Delivered delivered;
    EXPECT_THROW(capture.makeCapture(device, delivered.callbacks()), AudioCaptureDevice::Error);
}

TEST(PulseAudioConnection, UnreachableServerIsReportedNotThrown) {
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied before setenv can invalidate the pointer; afterwards saved only tells whether the
    // variable was set.
    const std::string previous = saved ? saved : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/murmurline/native", 1);
    PulseAudioConnection connection;
    EXPECT_FALSE(connection.ensureConnected());
    EXPECT_FALSE(connection.lastError().empty());
    PulseAudioCaptureDevice capture{std::make_shared<PulseAudioConnection>()};
    EXPECT_FALSE(capture.defaultDevice());
    if (saved) setenv("PULSE_SERVER", previous.c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

// A server that takes the connection and never says a word (hung, or stopped with SIGSTOP):
// libpulse would wait for ever, on whichever thread asked, the main thread included.
TEST(PulseAudioConnection, AServerThatNeverAnswersIsGivenUpAfterTheTimeOut) {
    TemporaryFolder folder;
    const std::filesystem::path socketPath = folder.path() / "native";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and at most size minus one bytes are copied, so the path stays
    // zero-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);  // connections complete in the backlog; nobody answers

    const char* saved = std::getenv("PULSE_SERVER");
    const std::string previous = saved ? saved : "";
    setenv("PULSE_SERVER", ("unix:" + socketPath.string()).c_str(), 1);
    const auto connection = std::make_shared<PulseAudioConnection>(200ms);
    EXPECT_FALSE(connection->ensureConnected());
    // The limit of 200ms given above appears in the message in seconds.
    EXPECT_EQ(connection->lastError(), "the audio server did not answer within 0.2 s");
    // The same connection is passed on, so the permission check meets the silent server as well
    // and has to return a status instead of hanging.
    EXPECT_EQ(PulseAudioPermissions(connection).microphoneAuthorizationStatus(),
              Permissions::AuthorizationStatus::restricted);
    PulseAudioCaptureDevice capture{connection};
    EXPECT_FALSE(capture.defaultDevice());
    if (saved) setenv("PULSE_SERVER", previous.c_str(), 1);
    else unsetenv("PULSE_SERVER");
    ::close(listener);
}

}  // namespace
}  // namespace murmurline

#include "Platform/Linux/QuitSignals.h"
#include "Platform/Linux/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "Concurrency/ManualClock.h"
#include "Support/RecordingSystemLog.h"
#include "Support/TemporaryFolder.h"
#include "Base/Logger.h"

namespace murmurline {
namespace {

// Runs the Qt loop until `done` holds or a generous limit passes.
template <class Predicate>
bool processEventsUntil(Predicate done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class QtLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) static QCoreApplication app(argc, argv);
    }

    // A socket path in a folder only this user can enter, as the instance insists on.
    static QString socketIn(const TemporaryFolder& folder) {
        std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
        return QString::fromStdString((folder.path() / "instance.socket").string());
    }

    ManualClock clock;
};

TEST_F(QtLoopTest, ASecondLaunchAsksTheFirstToReopen) {
    TemporaryFolder folder;
    const QString path = socketIn(folder);
    SingleInstance first(clock, path);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopens; });

    SingleInstance second(clock, path);
    EXPECT_EQ(second.claim(), SingleInstance::Role::secondary);
    EXPECT_TRUE(processEventsUntil([&] { return reopens == 1; }));
}

TEST_F(QtLoopTest, AReleasedInstanceLetsTheNextLaunchBecomePrimary) {
    TemporaryFolder folder;
    const QString path = socketIn(folder);
    SingleInstance ending(clock, path);
    ASSERT_EQ(ending.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&ending, &SingleInstance::reopenRequested, [&] { ++reopens; });
    ending.release();

    SingleInstance next(clock, path);
    EXPECT_EQ(next.claim(), SingleInstance::Role::primary);
    QCoreApplication::processEvents();
    EXPECT_EQ(reopens, 0);
    // Should the next program fail to start, the released one takes the socket back in turn.
    next.release();
    EXPECT_EQ(ending.claim(), SingleInstance::Role::primary);
}

TEST_F(QtLoopTest, ASocketLeftByAnEndedProcessIsTakenOver) {
    TemporaryFolder folder;
    const QString path = socketIn(folder);
    std::ofstream(path.toStdString()) << "";
    SingleInstance instance(clock, path);
    EXPECT_EQ(instance.claim(), SingleInstance::Role::primary);
}

// Another user on the machine: the tests run as root and become it through setpriv.
constexpr uid_t otherUser = 65534;

bool canActAsAnotherUser() { return ::geteuid() == 0; }

// The probe in a process of its own, as `otherUser` when asked; its lines arrive on the loop.
class Probe {
public:
    Probe(QStringList arguments, bool asOtherUser = false) {
        QString program = QStringLiteral(MURMURLINE_INSTANCE_PROBE);
        if (asOtherUser) {
            arguments.prepend(program);
            arguments = QStringList{QStringLiteral("--reuid=%1").arg(otherUser), QStringLiteral("--regid=%1").arg(otherUser),
                                    QStringLiteral("--clear-groups")} +
                        arguments;
            program = QStringLiteral("setpriv");
        }
        process_.start(program, arguments);
    }
    ~Probe() {
        finish();
    }
    void write(const char* text) { process_.write(text); }
    // The probe's next line, read on the loop.
    QString nextLine() {
        processEventsUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; });
        return QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    void finish() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel();
        processEventsUntil([&] { return process_.state() == QProcess::NotRunning; });
        if (process_.state() != QProcess::NotRunning) process_.kill();
        process_.waitForFinished(1000);
    }

private:
    QProcess process_;
};

std::vector<std::string> errorsIn(const RecordingSystemLog& log) {
    std::vector<std::string> found;
    for (const auto& line : log.lines())
        if (line.level == SystemLog::Level::error) found.push_back(line.message);
    return found;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A connection that says nothing; true once the server hung up on it.
class IdleClient {
public:
    explicit IdleClient(const QString& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string text = path.toStdString();
        std::strncpy(address.sun_path, text.c_str(), sizeof address.sun_path - 1);
        // A full queue refuses at once: the loop's turn lets the server take the ones waiting.
        processEventsUntil([&] {
            return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno != EAGAIN;
        });
    }
    ~IdleClient() { ::close(fd_); }
    bool hungUp() const {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }

private:
    int fd_;
};

// An environment variable given back its value when the test ends, however it ends.
class ScopedVariable {
public:
    explicit ScopedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    ~ScopedVariable() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A folder the socket would live in, made unfit for it the way another user could.
TEST_F(QtLoopTest, AFolderThatIsNotPrivateIsNotUsed) {
    if (!canActAsAnotherUser()) GTEST_SKIP() << "handing a folder to another user needs root";
    const auto log = std::make_shared<RecordingSystemLog>();
    const auto previous = Logger::installDestination(log);
    TemporaryFolder scratch;
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* problem;
    } cases[] = {
        {"another user's folder",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directory(folder);
             std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
             ASSERT_EQ(::chown(folder.c_str(), otherUser, otherUser), 0);
         },
         "belongs to user 65534"},
        {"a folder others may enter",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directory(folder);
             std::filesystem::permissions(folder, std::filesystem::perms::all);
         },
         "can be entered by other users"},
        {"a link to a private folder",
         [&](const std::filesystem::path& folder) {
             std::filesystem::create_directory(scratch.path() / "target");
             std::filesystem::permissions(scratch.path() / "target", std::filesystem::perms::owner_all);
             std::filesystem::create_directory_symlink(scratch.path() / "target", folder);
         },
         "is a symbolic link"},
        {"a plain file", [](const std::filesystem::path& folder) { std::ofstream(folder) << "x"; }, "is not a folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto folder = scratch.path() / ("squatted-" + std::to_string(++n));
        c.make(folder);
        SingleInstance instance(clock, QString::fromStdString((folder / "instance.socket").string()));
        EXPECT_EQ(instance.claim(), SingleInstance::Role::failed) << c.name;
        ASSERT_FALSE(errorsIn(*log).empty()) << c.name;
        EXPECT_EQ(errorsIn(*log).back(), "A second launch cannot be told to open this one's window: the folder " +
                                             folder.string() + " " + c.problem)
            << c.name;
        if (std::filesystem::is_directory(folder)) {
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
        }
    }
    Logger::installDestination(previous);
}

// Without a runtime folder of the user's own, the socket goes into a folder the program makes
// for it in the temporary folder, never into the temporary folder itself.
TEST_F(QtLoopTest, WithoutARuntimeFolderTheSocketGetsAPrivateFolder) {
    TemporaryFolder temporary;
    const ScopedVariable tmpdir("TMPDIR");
    const ScopedVariable runtimeFolder("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const auto expected = temporary.path() / ("murmurline-" + std::to_string(::getuid())) / "instance.socket";
    std::filesystem::create_directory(temporary.path() / "shared-runtime");
    std::filesystem::permissions(temporary.path() / "shared-runtime", std::filesystem::perms::all);
    for (const std::string& runtime : {std::string(), std::string("relative"), (temporary.path() / "shared-runtime").string()}) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        EXPECT_EQ(SingleInstance::standardSocketPath().toStdString(), expected.string()) << runtime;
    }
    SingleInstance instance(clock);
    EXPECT_EQ(instance.claim(), SingleInstance::Role::primary);
    struct stat info {};
    ASSERT_EQ(::lstat(expected.parent_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(namesIn(expected.parent_path()), (std::vector<std::string>{"instance.socket", "instance.socket.lock"}));
    instance.release();
    EXPECT_EQ(namesIn(expected.parent_path()), (std::vector<std::string>{"instance.socket.lock"}));
}

// Another user's program at the socket gets no launch handed to it, and another user's client
// is not listened to.
TEST_F(QtLoopTest, OnlyTheSameUserIsTalkedTo) {
    if (!canActAsAnotherUser()) GTEST_SKIP() << "running a program as another user needs root";
    const auto log = std::make_shared<RecordingSystemLog>();
    const auto previous = Logger::installDestination(log);
    TemporaryFolder folder;
    const QString path = socketIn(folder);
    {
        // The other user listens, and the lock is taken, as though its program were ours.
        TemporaryFolder shared;
        std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
        const auto theirs = shared.path() / "theirs.socket";
        Probe listener({QStringLiteral("listen"), QString::fromStdString(theirs.string())}, true);
        ASSERT_EQ(listener.nextLine(), "listening");
        std::filesystem::rename(theirs, path.toStdString());
        const int lock = ::open(SingleInstance::lockPath(path).toStdString().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        SingleInstance launch(clock, path);
        EXPECT_EQ(launch.claim(), SingleInstance::Role::failed);
        ASSERT_FALSE(errorsIn(*log).empty());
        EXPECT_EQ(errorsIn(*log).back(), "A second launch cannot be told to open this one's window: the socket " +
                                             path.toStdString() + " is held by user 65534");
        ::close(lock);
    }

    SingleInstance primary(clock, path);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&primary, &SingleInstance::reopenRequested, [&] { ++reopens; });
    // Let the other user reach the socket, as a mistaken mode would.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    std::filesystem::permissions(path.toStdString(), std::filesystem::perms::all);
    Probe stranger({QStringLiteral("connect"), path}, true);
    EXPECT_EQ(stranger.nextLine().toStdString(), "closed");
    stranger.finish();
    QCoreApplication::processEvents();
    EXPECT_EQ(reopens, 0);
    Probe friendly({QStringLiteral("connect"), path});
    EXPECT_EQ(friendly.nextLine().toStdString(), "closed");
    EXPECT_TRUE(processEventsUntil([&] { return reopens == 1; })) << "the same user is heard";
    Logger::installDestination(previous);
}

// Clients that never speak are hung up on after a second, and past a few at once at once; the
// next launch still reaches the instance.
TEST_F(QtLoopTest, IdleClientsAreClosed) {
    TemporaryFolder folder;
    const QString path = socketIn(folder);
    SingleInstance primary(clock, path);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&primary, &SingleInstance::reopenRequested, [&] { ++reopens; });
    std::vector<std::unique_ptr<IdleClient>> idle;
    for (int i = 0; i < 3 * SingleInstance::maximumClients; ++i) idle.push_back(std::make_unique<IdleClient>(path));
    const auto hungUp = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& client) { return client->hungUp(); });
    };
    EXPECT_TRUE(processEventsUntil([&] { return hungUp() == 2 * SingleInstance::maximumClients; }));
    clock.advance(SingleInstance::idleLimit - std::chrono::milliseconds(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(hungUp(), 2 * SingleInstance::maximumClients) << "not before their second is up";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(processEventsUntil([&] { return hungUp() == 3 * SingleInstance::maximumClients; }));

    SingleInstance next(clock, path);
    EXPECT_EQ(next.claim(), SingleInstance::Role::secondary);
    EXPECT_TRUE(processEventsUntil([&] { return reopens == 1; }));
}

// Out of file descriptors, the instance turns connections away and keeps its socket.
TEST_F(QtLoopTest, RunningOutOfDescriptorsKeepsTheSocket) {
    TemporaryFolder folder;
    const QString path = socketIn(folder);
    SingleInstance primary(clock, path);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&primary, &SingleInstance::reopenRequested, [&] { ++reopens; });
    Probe flood({QStringLiteral("flood"), path, QStringLiteral("300")});
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                        std::filesystem::directory_iterator()));
    rlimit tight = saved;
    tight.rlim_cur = open + SingleInstance::maximumClients / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const QString ready = flood.nextLine();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(ready.toStdString(), "ready 300");
    struct stat info {};
    EXPECT_EQ(::lstat(path.toStdString().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    flood.finish();
    clock.advance(SingleInstance::idleLimit);

    SingleInstance next(clock, path);
    EXPECT_EQ(next.claim(), SingleInstance::Role::secondary);
    EXPECT_TRUE(processEventsUntil([&] { return reopens == 1; }));
}

// Two launches at the same moment: the lock lets exactly one of them become the instance.
TEST_F(QtLoopTest, OfTwoSimultaneousLaunchesOneIsPrimary) {
    TemporaryFolder folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    for (int pair = 0; pair < 40; ++pair) {
        const auto socket = QString::fromStdString((folder.path() / ("pair-" + std::to_string(pair))).string());
        Probe first({QStringLiteral("claim"), socket});
        Probe second({QStringLiteral("claim"), socket});
        ASSERT_EQ(first.nextLine(), "waiting");
        ASSERT_EQ(second.nextLine(), "waiting");
        first.write("\n");
        second.write("\n");
        QStringList roles{first.nextLine(), second.nextLine()};
        roles.sort();
        EXPECT_EQ(roles.join(',').toStdString(), "primary,secondary") << "pair " << pair;
    }
}

TEST_F(QtLoopTest, TerminationSignalsArriveOnTheLoop) {
    QuitSignals quit;
    std::vector<int> received;
    QObject::connect(&quit, &QuitSignals::quitRequested, [&](int number) { received.push_back(number); });
    ::raise(SIGTERM);
    EXPECT_TRUE(received.empty()) << "nothing runs inside the handler";
    ASSERT_TRUE(processEventsUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), SIGTERM);
    ::raise(SIGHUP);
    EXPECT_TRUE(processEventsUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received.back(), SIGHUP);
}

}  // namespace
}  // namespace murmurline

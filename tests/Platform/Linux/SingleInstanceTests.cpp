#include "Platform/Linux/QuitSignals.h"
#include "Platform/Linux/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <signal.h>

#include <fstream>

#include "Support/TemporaryFolder.h"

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
};

TEST_F(QtLoopTest, ASecondLaunchAsksTheFirstToReopen) {
    TemporaryFolder folder;
    const QString path = QString::fromStdString((folder.path() / "instance.socket").string());
    SingleInstance first(path);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopens; });

    SingleInstance second(path);
    EXPECT_EQ(second.claim(), SingleInstance::Role::secondary);
    EXPECT_TRUE(processEventsUntil([&] { return reopens == 1; }));
}

TEST_F(QtLoopTest, AReleasedInstanceLetsTheNextLaunchBecomePrimary) {
    TemporaryFolder folder;
    const QString path = QString::fromStdString((folder.path() / "instance.socket").string());
    SingleInstance ending(path);
    ASSERT_EQ(ending.claim(), SingleInstance::Role::primary);
    int reopens = 0;
    QObject::connect(&ending, &SingleInstance::reopenRequested, [&] { ++reopens; });
    ending.release();

    SingleInstance next(path);
    EXPECT_EQ(next.claim(), SingleInstance::Role::primary);
    QCoreApplication::processEvents();
    EXPECT_EQ(reopens, 0);
    // Should the next program fail to start, the released one takes the socket back in turn.
    next.release();
    EXPECT_EQ(ending.claim(), SingleInstance::Role::primary);
}

TEST_F(QtLoopTest, ASocketLeftByAnEndedProcessIsTakenOver) {
    TemporaryFolder folder;
    const auto file = folder.path() / "instance.socket";
    std::ofstream(file) << "";
    SingleInstance instance(QString::fromStdString(file.string()));
    EXPECT_EQ(instance.claim(), SingleInstance::Role::primary);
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

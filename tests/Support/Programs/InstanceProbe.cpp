// A launch of the application as the single-instance tests see it, and the other programs
// that try its socket, each in a process of its own:
//
//   murmurline-instance-probe claim SOCKET     "waiting"; at a line on its standard input it
//                                              claims: "primary", "secondary" or "failed"; a
//                                              primary holds on until its standard input closes
//   murmurline-instance-probe connect SOCKET   says "reopen", then "closed" when the server
//                                              hangs up within 5 s, "open" when not
//   murmurline-instance-probe listen SOCKET    listens there: "listening", until stdin closes
//   murmurline-instance-probe flood SOCKET N   N idle connections: "ready K" with K made,
//                                              then holds them until stdin closes
#include <QCoreApplication>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Concurrency/SteadyClock.h"
#include "Platform/Linux/SingleInstance.h"

namespace {

sockaddr_un addressOf(const char* path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = addressOf(path);
    if (fd < 0) return -1;
    // A server that stops accepting must not hold the probe for ever.
    const timeval patience {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void waitForStdinToClose() {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const char* path = argv[2];
    if (mode == "claim") {
        QCoreApplication application(argc, argv);
        murmurline::SteadyClock clock;
        murmurline::SingleInstance instance(clock, QString::fromLocal8Bit(path));
        // Launches that are to start at the same moment start at the test's word.
        say("waiting");
        char go;
        if (::read(0, &go, 1) != 1) return 1;
        const auto role = instance.claim();
        using Role = murmurline::SingleInstance::Role;
        say(role == Role::primary ? "primary" : role == Role::secondary ? "secondary" : "failed");
        if (role == Role::primary) waitForStdinToClose();
        return 0;
    }
    if (mode == "connect") {
        const int fd = connectTo(path);
        if (fd < 0) {
            say(std::string("refused: ") + std::strerror(errno));
            return 0;
        }
        ::send(fd, "reopen\n", 7, MSG_NOSIGNAL);
        pollfd readable {fd, POLLIN, 0};
        char byte;
        // A server that hangs up without reading resets the connection instead of ending it.
        const bool closed = ::poll(&readable, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
        say(closed ? "closed" : "open");
        return 0;
    }
    if (mode == "listen") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = addressOf(path);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0) {
            say(std::string("failed: ") + std::strerror(errno));
            return 1;
        }
        say("listening");
        waitForStdinToClose();
        return 0;
    }
    if (mode == "flood" && argc > 3) {
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        const int wanted = std::atoi(argv[3]);
        for (int i = 0; i < wanted; ++i)
            if (const int fd = connectTo(path); fd >= 0) held.push_back(fd);
        say("ready " + std::to_string(held.size()));
        waitForStdinToClose();
        return 0;
    }
    return 2;
}

// The model hub's file listing, as the download client fetches it: a server on the loopback
// interface answers the listing request with the input and every file request with 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "Platform/Linux/CurlModelHubClient.h"

namespace {

class ListingServer {
public:
    ListingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setListing(std::string body) {
        std::lock_guard lock(mutex_);
        listing_ = std::move(body);
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto targetStart = request.find(' ') + 1;
        const std::string target = request.substr(targetStart, request.find(' ', targetStart) - targetStart);
        std::string status = "404 Not Found";
        std::string body = "{\"error\":\"Entry not found\"}";
        if (target.rfind("/api/models/", 0) == 0) {
            std::lock_guard lock(mutex_);
            status = "200 OK";
            body = listing_;
        }
        const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < response.size();) {
            const ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string listing_;
};

ListingServer& server() {
    static ListingServer* instance = new ListingServer;
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    server().setListing(std::string(fuzz::text(data, size)));
    CurlModelHubClient::Options options;
    options.endpoint = server().endpoint();
    options.connectTimeout = std::chrono::seconds(5);
    options.stallTimeout = std::chrono::seconds(5);
    CurlModelHubClient client(fuzz::freshFolder("hub"), options);
    try {
        (void)client.downloadSnapshot({"owner/name", "main"}, {}, [](const ModelHubClient::Progress&) {}, std::stop_token{});
    } catch (const ModelHubClient::DownloadError&) {
    }
    return 0;
}

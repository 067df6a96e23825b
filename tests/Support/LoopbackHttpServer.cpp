#include "Support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "Support/Subprocess.h"

namespace murmurline {
namespace {

constexpr std::size_t maximumRequestBytes = 64 * 1024;
constexpr std::chrono::seconds requestReadTimeout{10};

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 416: return "Range Not Satisfiable";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

// One accepted connection, plain or TLS.
struct LoopbackHttpServer::Connection {
    int descriptor = -1;
    SSL* tls = nullptr;

    ~Connection() {
        if (tls) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
        if (descriptor >= 0) ::close(descriptor);
    }

    ssize_t receive(char* buffer, std::size_t size) {
        if (tls) {
            const int count = SSL_read(tls, buffer, int(size));
            return count > 0 ? count : -1;
        }
        return ::recv(descriptor, buffer, size, 0);
    }

    bool sendAll(const char* data, std::size_t length) {
        while (length > 0) {
            if (tls) {
                const int sent = SSL_write(tls, data, int(length));
                if (sent <= 0) return false;
                data += sent;
                length -= std::size_t(sent);
                continue;
            }
            const ssize_t sent = ::send(descriptor, data, length, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += sent;
            length -= std::size_t(sent);
        }
        return true;
    }
};

LoopbackHttpServer::TlsIdentity LoopbackHttpServer::TlsIdentity::generate(
    const std::filesystem::path& folder) {
    TlsIdentity identity{folder / "loopback-certificate.pem", folder / "loopback-key.pem"};
    const auto result = Subprocess::run(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-keyout", identity.privateKey.string(), "-out",
         identity.certificate.string()});
    if (result.exitCode != 0) throw std::runtime_error("openssl could not make a test certificate");
    return identity;
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::redirect(const std::string& location,
                                                                    int status) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", location);
    return response;
}

std::optional<std::string> LoopbackHttpServer::Request::header(
    const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

LoopbackHttpServer::LoopbackHttpServer()
    : stopAt_(std::chrono::steady_clock::now() + maximumLifetime) {
    start();
}

LoopbackHttpServer::LoopbackHttpServer(const TlsIdentity& identity)
    : stopAt_(std::chrono::steady_clock::now() + maximumLifetime) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context ||
        SSL_CTX_use_certificate_file(context, identity.certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, identity.privateKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("the test certificate could not be loaded");
    }
    tls_ = context;
    // TLS writes go through plain write(), which would raise SIGPIPE when a client leaves.
    ::signal(SIGPIPE, SIG_IGN);
    start();
}

void LoopbackHttpServer::start() {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("bind or listen on 127.0.0.1 failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    const char wake = 'x';
    [[maybe_unused]] const auto ignored = ::write(wakeWrite_, &wake, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string LoopbackHttpServer::baseUrl() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void LoopbackHttpServer::route(const std::string& target, Response response) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(response);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requestsFor(
    const std::string& target) const {
    std::vector<Request> matching;
    for (auto& request : requests())
        if (request.target == target) matching.push_back(request);
    return matching;
}

// Waits for `descriptor` to become readable; false when the server is stopping or the deadline
// passed first.
bool LoopbackHttpServer::waitUntilReadable(int descriptor,
                                           std::chrono::steady_clock::time_point deadline) const {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = std::min(deadline, stopAt_);
        if (now >= until) return false;
        pollfd watched[2] = {{descriptor, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        const int ready = ::poll(watched, 2, int(wait));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (watched[1].revents & POLLIN)) return false;
        if (watched[0].revents) return true;
    }
}

void LoopbackHttpServer::serve() {
    while (waitUntilReadable(listener_, stopAt_)) {
        Connection connection;
        connection.descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection.descriptor < 0) continue;
        if (tls_) {
            // A client that never finishes its handshake must not hold the server.
            timeval timeout{int(requestReadTimeout.count()), 0};
            ::setsockopt(connection.descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            connection.tls = SSL_new(static_cast<SSL_CTX*>(tls_));
            SSL_set_fd(connection.tls, connection.descriptor);
            if (SSL_accept(connection.tls) != 1) {
                ERR_clear_error();
                continue;
            }
        }
        handle(connection);
    }
}

void LoopbackHttpServer::handle(Connection& connection) {
    const auto readDeadline = std::chrono::steady_clock::now() + requestReadTimeout;
    std::string received;
    while (received.find("\r\n\r\n") == std::string::npos) {
        const bool buffered = connection.tls && SSL_pending(connection.tls) > 0;
        if (received.size() > maximumRequestBytes ||
            (!buffered && !waitUntilReadable(connection.descriptor, readDeadline)))
            return;
        char buffer[4096];
        const ssize_t count = connection.receive(buffer, sizeof buffer);
        if (count <= 0) return;
        received.append(buffer, std::size_t(count));
    }

    Request request;
    std::size_t lineEnd = received.find("\r\n");
    const std::string requestLine = received.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto headersEnd = received.find("\r\n\r\n");
    while (lineEnd < headersEnd) {
        const auto next = received.find("\r\n", lineEnd + 2);
        const std::string line = received.substr(lineEnd + 2, next - lineEnd - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos)
            request.headers[lowerCased(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
        lineEnd = next;
    }

    Response response;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (const auto found = routes_.find(request.target); found != routes_.end())
            response = found->second;
        else
            response = Response{404, "Not Found", {}, {}, {}, false};
    }

    if (response.silent) {
        waitUntilReadable(connection.descriptor, stopAt_);
        return;
    }
    int status = response.status;
    std::size_t offset = 0;
    std::string range;
    if (response.honoursRanges && status == 200) {
        const auto asked = request.header("range");
        unsigned long long start = 0;
        if (asked && std::sscanf(asked->c_str(), "bytes=%llu-", &start) == 1) {
            if (start >= response.body.size()) {
                status = 416;
            } else {
                status = 206;
                offset = std::size_t(start);
                range = "bytes " + std::to_string(start) + "-" + std::to_string(response.body.size() - 1) + "/" +
                        std::to_string(response.body.size());
            }
        }
    }
    if (status == 206 && response.contentRange) range = *response.contentRange;

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (!range.empty()) head += "Content-Range: " + range + "\r\n";
    if (status == 416)
        head += "Content-Length: 0\r\n";
    else if (!response.omitContentLength && !response.endless)
        head += "Content-Length: " + std::to_string(response.body.size() - offset) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!connection.sendAll(head.data(), head.size())) return;
    if (request.method == "HEAD" || status == 416) return;
    sendBody(connection, response, offset);
}

bool LoopbackHttpServer::sendBody(Connection& connection, const Response& response, std::size_t offset) {
    const auto pause = [&] {
        // A pause that ends early when the client leaves or the server stops.
        pollfd wake{wakeRead_, POLLIN, 0};
        if (::poll(&wake, 1, 0) > 0 || std::chrono::steady_clock::now() >= stopAt_) return false;
        if (response.chunkDelay.count() <= 0) return true;
        return !waitUntilReadable(connection.descriptor, std::chrono::steady_clock::now() + response.chunkDelay) &&
               ::poll(&wake, 1, 0) == 0;
    };
    if (response.endless) {
        const std::string zeros(response.chunkBytes > 0 ? response.chunkBytes : 16384, '\0');
        while (connection.sendAll(zeros.data(), zeros.size()))
            if (!pause()) return false;
        return false;
    }
    std::size_t end = response.body.size();
    if (response.truncateAfter) end = std::min(end, *response.truncateAfter);
    if (response.stallAfter) end = std::min(end, *response.stallAfter);
    end = std::max(end, offset);
    const std::size_t step = response.chunkBytes > 0 ? response.chunkBytes : end - offset;
    for (std::size_t at = offset; at < end; at += step) {
        if (!connection.sendAll(response.body.data() + at, std::min(step, end - at))) return false;
        if (at + step < end && !pause()) return false;
    }
    if (response.stallAfter) {
        // Hold the connection open, silent, until the client gives up or the server stops.
        waitUntilReadable(connection.descriptor, stopAt_);
    }
    return true;
}

}  // namespace murmurline

#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murmurline {

// A small HTTP/1.1 server on 127.0.0.1 for download tests, plain or over TLS. It serves canned responses by exact
// request target, one connection at a time, closing each connection after its response, and
// can misbehave on purpose: cut a body short, stall before or mid-body, trickle, stream
// without end, serve or ignore ranges, or redirect. It stops when
// destroyed, and by itself after `maximumLifetime`, so a broken test never leaves it running.
class LoopbackHttpServer {
public:
    static constexpr std::chrono::seconds maximumLifetime{120};

    struct Response {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Announce the whole body but send only this many bytes, then close.
        std::optional<std::size_t> truncateAfter;
        // Send this many bytes, then nothing until the client leaves or the server stops.
        std::optional<std::size_t> stallAfter;
        // End the body by closing the connection instead of announcing its length.
        bool omitContentLength = false;
        // Answer "Range: bytes=N-" with 206 and the rest of the body.
        bool honoursRanges = false;
        // Send the body this many bytes at a time, waiting `chunkDelay` after each.
        std::size_t chunkBytes = 0;
        std::chrono::milliseconds chunkDelay{0};
        // Send zeros without end (and no length) until the client leaves.
        bool endless = false;
        // Say nothing at all, not even the status line, until the client leaves.
        bool silent = false;
        // Sent as the Content-Range of a 206 in place of the true one.
        std::optional<std::string> contentRange = std::nullopt;

        static Response redirect(const std::string& location, int status = 302);
    };

    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    // A certificate for 127.0.0.1 and its key, made with the openssl tool for one test; trusted
    // only by a client told to trust exactly this certificate.
    struct TlsIdentity {
        std::filesystem::path certificate;
        std::filesystem::path privateKey;

        // Writes a fresh self-signed pair into `folder`.
        static TlsIdentity generate(const std::filesystem::path& folder);
    };

    LoopbackHttpServer();
    // Serves https with `identity`.
    explicit LoopbackHttpServer(const TlsIdentity& identity);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:<port>", or "https://…" over TLS
    std::string baseUrl() const;
    int port() const { return port_; }

    // Unrouted targets get 404.
    void route(const std::string& target, Response response);
    std::vector<Request> requests() const;
    std::vector<Request> requestsFor(const std::string& target) const;

private:
    struct Connection;

    void start();
    void serve();
    void handle(Connection& connection);
    bool waitUntilReadable(int descriptor, std::chrono::steady_clock::time_point deadline) const;
    // Sends the body as the response asks; false once the client or the server stopped.
    bool sendBody(Connection& connection, const Response& response, std::size_t offset);

    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    std::chrono::steady_clock::time_point stopAt_;
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
    // The TLS context (an SSL_CTX) when serving https.
    void* tls_ = nullptr;
};

}  // namespace murmurline

/*
 * Downloads over https, either into memory or into an open descriptor. Both public calls fill a
 * Sink with the size limit, the stop token and a write function, then hand it to perform, which
 * sets up one curl handle and blocks until the transfer ends. Meanwhile curl calls receive with
 * body data and transferInfo to report progress, and both work on that same Sink. A refusal in
 * either reaches curl as a plain abort, so perform reads the Sink afterwards to choose which
 * exception to throw.
 */
#include "Platform/Linux/CurlUpdateTransfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "Concurrency/CancellationError.h"
#include "Platform/Linux/UpdateError.h"

namespace murmurline {
namespace {

constexpr long maximumRedirects = 5;
constexpr const char* userAgent = "Murmurline-Updater/0.1";

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Sink {
    std::stop_token stop;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    // Curl reports one and the same write error for both causes; these flags tell perform which it
    // was.
    bool overLimit = false;
    bool writeFailed = false;
    std::function<bool(const char*, std::size_t)> write;
    const std::function<void(std::uint64_t)>* progress = nullptr;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto& sink = *static_cast<Sink*>(context);
    const std::size_t length = size * count;
    // Checked before writing, so a block that would pass the limit is refused whole. With a limit
    // of 100 and 90 received, a block of 10 is taken and one of 11 is not.
    if (sink.received + length > sink.limit) {
        sink.overLimit = true;
        // A count other than length makes curl abort the transfer.
        return 0;
    }
    if (!sink.write(data, length)) {
        sink.writeFailed = true;
        return 0;
    }
    // Counted after the write succeeded, so the total is also the number of bytes delivered.
    sink.received += length;
    if (sink.progress && *sink.progress) (*sink.progress)(sink.received);
    return length;
}

// Curl calls this while no data arrives too, so a stop request also ends a transfer that is
// waiting. A nonzero result aborts it.
int transferInfo(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Sink*>(context)->stop.stop_requested() ? 1 : 0;
}

void perform(const CurlUpdateTransfer::Options& options, const std::string& url, Sink& sink,
             bool small, int tooLargeCode, const std::string& tooLargeMessage) {
    // Curl's global setup must come before the first handle and must not run in two threads at
    // once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!url.starts_with("https://"))
        throw UpdateError(UpdateError::insecureAddress, "The update address is not https.");
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw UpdateError(UpdateError::network, "The network library could not start.");
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, maximumRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.certificateAuthorities)
        curl_easy_setopt(h, CURLOPT_CAINFO, options.certificateAuthorities->c_str());
    // Keeps curl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A status of 400 or above fails the transfer, so an error page is not delivered as the body.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(options.connectTimeout.count()));
    if (small) curl_easy_setopt(h, CURLOPT_TIMEOUT, long(options.smallTransferTimeout.count()));
    // Less than one byte a second over the whole stall timeout ends the transfer. A large download
    // has no total limit, so a slow one may go on as long as bytes arrive.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(options.stallTimeout.count()));
    // Refused before the first byte when the server announces too much.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink.limit));
    // Without this curl would not call transferInfo.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &transferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) return;
    // Tested before the other causes, because a requested stop outranks whatever error curl gave.
    // A transfer that completed has already returned above, even if a stop came late.
    if (sink.stop.stop_requested()) throw CancellationError();
    if (sink.overLimit || code == CURLE_FILESIZE_EXCEEDED)
        throw UpdateError(UpdateError::Code(tooLargeCode), tooLargeMessage);
    if (sink.writeFailed)
        throw UpdateError(UpdateError::fileSystem, "The update could not be saved.");
    // The first address passed the https check above, so this error is put down to a redirect.
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
        throw UpdateError(UpdateError::insecureRedirect,
                          "The update server redirected to an address that is not https.");
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        throw UpdateError(UpdateError::httpStatus,
                          "The update server answered HTTP " + std::to_string(status) + ".");
    }
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw UpdateError(UpdateError::network, "The update server did not answer in time.");
    throw UpdateError(UpdateError::network,
                      std::string("The update server could not be reached: ") +
                          curl_easy_strerror(code) + ".");
}

}  // namespace

std::string CurlUpdateTransfer::fetch(const std::string& url, std::size_t maximumBytes,
                                      std::stop_token stop) const {
    std::string body;
    Sink sink;
    sink.stop = stop;
    sink.limit = maximumBytes;
    sink.write = [&body](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
    };
    perform(options_, url, sink, true, UpdateError::feedTooLarge,
            "The update feed is larger than any feed.");
    return body;
}

std::uint64_t CurlUpdateTransfer::download(const std::string& url, int descriptor,
                                           std::uint64_t maximumBytes,
                                           const std::function<void(std::uint64_t)>& progress,
                                           std::stop_token stop) const {
    Sink sink;
    sink.stop = stop;
    sink.limit = maximumBytes;
    sink.progress = &progress;
    sink.write = [descriptor](const char* data, std::size_t length) {
        while (length > 0) {
            // A write may take part of the block: if 4096 of 16384 bytes go out, the loop
            // continues with the remaining 12288. On failure the bytes already written stay in the
            // file.
            const ssize_t written = ::write(descriptor, data, length);
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += written;
            length -= std::size_t(written);
        }
        return true;
    };
    perform(options_, url, sink, false, UpdateError::archiveTooLarge,
            "The update archive is larger than the feed announced.");
    return sink.received;
}

}  // namespace murmurline

#include "Platform/Linux/CurlModelHubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "Base/DurableFile.h"
#include "Concurrency/CancellationError.h"

namespace murmurline {
namespace {

using Reason = ModelHubClient::DownloadError::Reason;
using DownloadError = ModelHubClient::DownloadError;

// A listing is a few kilobytes; anything past this is not the hub talking.
constexpr std::size_t maximumListingBytes = 32u << 20;
constexpr long maximumRedirects = 10;
constexpr std::string_view userAgent = "Murmurline/0.1";
// What a file system takes for one name, and for a whole relative path.
constexpr std::size_t maximumComponentBytes = 255;
constexpr std::size_t maximumNameBytes = 1024;
// How long the transfer loop sleeps at most before it looks at the stop request again; a stop
// request also wakes it at once.
constexpr int pollMilliseconds = 200;

// What a user can do about each kind of failure, said before the technical reason.
constexpr std::string_view unreachableAdvice =
    "Could not reach the model server. Check your connection and try again.";
constexpr std::string_view slowAdvice =
    "The download from the model server stopped or became too slow. Check your connection and try again.";
constexpr std::string_view interruptedAdvice =
    "The download was interrupted. Try again to continue where it stopped.";
constexpr std::string_view notFoundAdvice =
    "The model server does not have this model any more. Try again later, or update Vocalith.";
constexpr std::string_view refusedAdvice =
    "The model server refused the download. If HF_TOKEN is set, check that the token is valid.";
constexpr std::string_view serverAdvice = "The model server had a problem. Try again later.";
constexpr std::string_view untrustworthyAdvice =
    "The model server sent something that is not the model. Try again later.";
constexpr std::string_view savingAdvice =
    "The model could not be saved. Check that the model folder can be written to.";

std::string explained(std::string_view advice, const std::string& detail) {
    return std::string(advice) + " (" + detail + ")";
}

// Bytes as people read them on a download page: "612 MB", "1.2 GB".
std::string readableSize(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 1'000'000'000ull)
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    else if (bytes >= 1'000'000ull)
        std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>((bytes + 999'999) / 1'000'000));
    else
        std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>((bytes + 999) / 1000));
    return text;
}

DownloadError diskFull(std::uint64_t needed, std::optional<std::uint64_t> available) {
    std::string message = "There is not enough free disk space for the model: it needs " + readableSize(needed) + " more";
    if (available) message += ", and " + readableSize(*available) + " are free";
    return DownloadError(Reason::diskFull, message + ". Free some space and try again.");
}

void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

std::string escaped(CURL* handle, std::string_view text) {
    char* raw = curl_easy_escape(handle, text.data(), int(text.size()));
    if (!raw) throw DownloadError(Reason::network, "The download address could not be formed.");
    std::string result(raw);
    curl_free(raw);
    return result;
}

// Escapes each component of a slash-separated path, keeping the slashes.
std::string escapedPath(CURL* handle, std::string_view path) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        result += escaped(handle, path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        result += '/';
        start = slash + 1;
    }
    return result;
}

std::string trimmedEndpoint(std::string endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isSha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f');
           });
}

// The headers of the response that carries the body (the last one after redirects), and the
// hub's own linked ETag, which it sends on the redirect to the content host.
struct ResponseHeaders {
    std::optional<std::string> contentRange;
    std::optional<std::string> etag;
    std::optional<std::string> linkedEtag;

    void add(std::string_view line) {
        if (line.rfind("HTTP/", 0) == 0) {
            contentRange.reset();
            etag.reset();
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string name = lowerCased(std::string(line.substr(0, colon)));
        std::string value(line.substr(colon + 1));
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        if (name == "content-range") contentRange = value;
        else if (name == "etag") etag = value;
        else if (name == "x-linked-etag") linkedEtag = value;
    }

    // The sha256 an LFS file's ETag names, when it names one.
    std::optional<std::string> sha256() const {
        for (const auto& candidate : {linkedEtag, etag}) {
            if (!candidate) continue;
            std::string value = lowerCased(*candidate);
            if (value.rfind("w/", 0) == 0) value.erase(0, 2);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (isSha256(value)) return value;
        }
        return std::nullopt;
    }
};

// What one transfer saw, shared with the libcurl callbacks.
struct Transfer {
    std::stop_token stop;
    std::function<void(std::uint64_t received, std::uint64_t announced)> onProgress;
    // Body sink; returns false to abort the transfer.
    std::function<bool(const char*, std::size_t)> onData;
    // Set when the sink refused, with the error it would have the download end with.
    std::optional<DownloadError> sinkFailure;
    ResponseHeaders headers;
};

int transferInfo(void* context, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.stop.stop_requested()) return 1;
    if (transfer.onProgress)
        transfer.onProgress(std::uint64_t(downloadNow > 0 ? downloadNow : 0),
                            std::uint64_t(downloadTotal > 0 ? downloadTotal : 0));
    return 0;
}

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (transfer.stop.stop_requested()) return 0;
    if (!transfer.onData) return length;
    try {
        if (transfer.onData(data, length)) return length;
        if (!transfer.sinkFailure)
            transfer.sinkFailure = DownloadError(Reason::incomplete, "the body was refused");
    } catch (const DownloadError& error) {
        transfer.sinkFailure = error;
    } catch (const std::exception& error) {
        transfer.sinkFailure = DownloadError(Reason::fileSystem, explained(savingAdvice, error.what()));
    }
    return 0;
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.headers.add(std::string_view(data, size * count));
    return size * count;
}

class HubConnection {
public:
    explicit HubConnection(const CurlModelHubClient::Options& options)
        : options_(options), endpoint_(trimmedEndpoint(options.endpoint)) {
        initializeCurlOnce();
        handle_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!handle_ || !multi_) throw DownloadError(Reason::network, "The network library could not start.");
        if (options_.accessToken) {
            const std::string header = "Authorization: Bearer " + *options_.accessToken;
            authorization_.reset(curl_slist_append(nullptr, header.c_str()));
        }
    }

    const std::string& endpoint() const { return endpoint_; }
    CURL* handle() const { return handle_.get(); }

    struct Request {
        std::string url;
        bool headOnly = false;
        // Ask for the body from this byte on.
        std::uint64_t rangeStart = 0;
        std::chrono::milliseconds deadline{0};
    };

    // Runs one request. `what` names the resource in error messages.
    void perform(const Request& request, Transfer& transfer, const std::string& what) {
        CURL* h = handle_.get();
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, maximumRedirects);
        // libcurl drops a custom Authorization header when a redirect leaves the host; keep
        // it that way so the token never reaches a content host.
        curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(userAgent).c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(options_.connectTimeout.count()));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, long(std::max<std::uint64_t>(1, options_.minimumBytesPerSecond)));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(options_.stallTimeout.count()));
        if (request.deadline.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.deadline.count()));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &transferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receiveBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &receiveHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        const std::string range = std::to_string(request.rangeStart) + "-";
        if (request.rangeStart > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        if (request.headOnly) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        if (authorization_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, authorization_.get());

        const CURLcode code = run(transfer.stop);
        if (transfer.stop.stop_requested()) throw CancellationError();
        if (code == CURLE_OK) return;
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            const long status = responseCode();
            const std::string detail = "HTTP " + std::to_string(status) + " for " + what;
            if (status == 404) throw DownloadError(Reason::notFound, explained(notFoundAdvice, detail));
            if (status == 401 || status == 403) throw DownloadError(Reason::unauthorized, explained(refusedAdvice, detail));
            if (status == 416) throw DownloadError(Reason::incomplete, explained(interruptedAdvice, detail));
            throw DownloadError(Reason::httpStatus, explained(serverAdvice, detail));
        }
        if (code == CURLE_WRITE_ERROR && transfer.sinkFailure) throw *transfer.sinkFailure;
        const std::string detail = std::string(curl_easy_strerror(code)) + ", " + what;
        if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)
            throw DownloadError(Reason::incomplete, explained(interruptedAdvice, detail));
        if (code == CURLE_OPERATION_TIMEDOUT) throw DownloadError(Reason::network, explained(slowAdvice, detail));
        throw DownloadError(Reason::network, explained(unreachableAdvice, detail));
    }

    long responseCode() const {
        long status = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // The size the last response announced, when it did.
    std::optional<std::uint64_t> announcedLength() const {
        curl_off_t length = -1;
        if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
            return std::nullopt;
        return std::uint64_t(length);
    }

private:
    // Drives the transfer through the multi interface, whose wait a stop request interrupts:
    // a silent server cannot hold a quitting program.
    CURLcode run(const std::stop_token& stop) {
        CURLM* multi = multi_.get();
        CURL* h = handle_.get();
        if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        {
            std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
            int running = 1;
            while (running > 0 && !stop.stop_requested()) {
                if (curl_multi_perform(multi, &running) != CURLM_OK) {
                    result = CURLE_FAILED_INIT;
                    break;
                }
                if (running > 0) curl_multi_poll(multi, nullptr, 0, pollMilliseconds, nullptr);
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
        }
        curl_multi_remove_handle(multi, h);
        return result;
    }

    const CurlModelHubClient::Options& options_;
    std::string endpoint_;
    EasyHandle handle_;
    MultiHandle multi_;
    HeaderList authorization_;
};

struct ListedFile {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
};

struct Listing {
    // The commit the revision resolves to, when the hub says.
    std::string revision;
    std::vector<ListedFile> files;
};

Listing parseListing(const std::string& body, const std::string& what, const std::string& requestedRevision) {
    const auto invalid = [&] {
        return DownloadError(Reason::invalidListing,
                             explained(untrustworthyAdvice, "an unreadable file list for " + what));
    };
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw invalid();
    const auto siblings = json.find("siblings");
    if (siblings == json.end() || !siblings->is_array()) throw invalid();
    Listing listing;
    listing.revision = requestedRevision;
    if (const auto sha = json.find("sha"); sha != json.end() && sha->is_string()) listing.revision = sha->get<std::string>();
    for (const auto& sibling : *siblings) {
        if (!sibling.is_object()) throw invalid();
        const auto name = sibling.find("rfilename");
        if (name == sibling.end() || !name->is_string()) throw invalid();
        ListedFile file{name->get<std::string>(), std::nullopt, std::nullopt};
        // With blobs requested the hub gives "size", and for large files "lfs" with their own
        // size and the sha256 of the contents.
        const auto lfs = sibling.find("lfs");
        if (lfs != sibling.end() && lfs->is_object()) {
            if (const auto size = lfs->find("size"); size != lfs->end() && size->is_number_unsigned())
                file.size = size->get<std::uint64_t>();
            if (const auto hash = lfs->find("sha256"); hash != lfs->end() && hash->is_string()) {
                const std::string value = lowerCased(hash->get<std::string>());
                if (!isSha256(value)) throw invalid();
                file.sha256 = value;
            }
        }
        if (!file.size)
            if (const auto size = sibling.find("size"); size != sibling.end() && size->is_number_unsigned())
                file.size = size->get<std::uint64_t>();
        listing.files.push_back(std::move(file));
    }
    return listing;
}

bool matchesAny(const std::string& name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    for (const auto& pattern : patterns)
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

// A name from the hub for a message: control characters escaped (a NUL would cut the
// message short, a line break reshape it) and cut to a readable length.
std::string quotedName(std::string_view name) {
    constexpr std::size_t maximumShown = 120;
    std::string out = "\u201C";
    for (std::size_t i = 0; i < name.size() && i < maximumShown; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, c == '\\' ? "\\\\" : "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (name.size() > maximumShown) out += "\u2026";
    return out + "\u201D";
}

// The size of `folder/relative` when it and every folder between are real files and folders,
// not symbolic links: a linked file is not ours and counts as absent.
std::optional<std::uint64_t> sizeOfOwnFile(const std::filesystem::path& folder, const std::filesystem::path& relative) {
    std::error_code error;
    auto path = folder;
    for (const auto& component : relative) {
        path /= component;
        const auto status = std::filesystem::symlink_status(path, error);
        if (error || std::filesystem::is_symlink(status)) return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)) || error) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

constexpr std::string_view incompleteSuffix = ".incomplete";
constexpr std::string_view sourceSuffix = ".source.incomplete";
// The temporary names of earlier versions, ".<name>.incomplete.XXXXXX".
constexpr std::string_view olderIncompleteMarker = ".incomplete.";

bool isIncompleteName(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    if (name.size() > incompleteSuffix.size() + 1 &&
        name.compare(name.size() - incompleteSuffix.size(), incompleteSuffix.size(), incompleteSuffix) == 0)
        return true;
    const auto marker = name.rfind(olderIncompleteMarker);
    return marker != std::string::npos && marker > 1 && name.size() - marker - olderIncompleteMarker.size() == 6;
}

// Removes what interrupted downloads of the repository left behind, except the partial files
// this download continues. A file still being written is locked by its writer and stays.
void removeStaleIncompleteFiles(const std::filesystem::path& folder, const std::set<std::filesystem::path>& kept) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(folder, error), end;
    for (; !error && entries != end; entries.increment(error)) {
        const auto& entry = *entries;
        if (!entry.is_regular_file(error) || entry.is_symlink(error) || !isIncompleteName(entry.path().filename().string()))
            continue;
        if (kept.count(entry.path())) continue;
        const int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) continue;
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
        ::close(descriptor);
    }
}

// What a partial file was downloaded from: a later download continues it only from the same
// revision, size and hash.
std::string sourceRecord(const std::string& revision, std::uint64_t size, const std::optional<std::string>& sha256) {
    return revision + "\n" + std::to_string(size) + "\n" + sha256.value_or("-") + "\n";
}

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
            throw DownloadError(Reason::fileSystem, "The file check could not start.");
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, std::size_t length) { EVP_DigestUpdate(context_, data, length); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* context_;
};

// The hidden partial file of one download beside its target, and the record of where its
// bytes came from. Every folder from the repository folder down is opened without following
// links, so a link planted in the folder cannot send the download elsewhere. The partial file
// stays when the download fails, for the next one to continue; it is removed when it cannot
// be continued.
class PartialFile {
public:
    PartialFile(const std::filesystem::path& folder, const std::filesystem::path& relative, std::string source)
        : name_(relative.filename().string()),
          temporary_(CurlModelHubClient::partialFileName(name_)),
          sourceName_("." + name_ + std::string(sourceSuffix)),
          source_(std::move(source)) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw fileError("could not create the folder for");
        directory_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory_ < 0) throw fileError("could not open the folder for");
        for (const auto& component : relative.parent_path()) {
            if (::mkdirat(directory_, component.c_str(), 0755) != 0 && errno != EEXIST)
                throw fileError("could not create the folder for");
            const int next = ::openat(directory_, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) throw fileError("found no plain folder for");
            ::close(directory_);
            directory_ = next;
        }
        descriptor_ = ::openat(directory_, temporary_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor_ < 0) throw fileError("could not create");
        // Tells a later download's clean-up, and a second download of the same file, that
        // this file is being written.
        if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            ::close(descriptor_);
            descriptor_ = -1;
            throw DownloadError(Reason::fileSystem,
                                explained(savingAdvice, quotedName(name_) + " is being downloaded by another program"));
        }
        struct stat status {};
        if (::fstat(descriptor_, &status) != 0) throw fileError("could not read");
        if (status.st_size > 0 && readSource() == source_) {
            size_ = std::uint64_t(status.st_size);
        } else {
            restart();
        }
    }
    ~PartialFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!committed_ && (discard_ || size_ == 0)) {
            ::unlinkat(directory_, temporary_.c_str(), 0);
            ::unlinkat(directory_, sourceName_.c_str(), 0);
        }
        if (directory_ >= 0) ::close(directory_);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Bytes kept from an earlier download.
    std::uint64_t size() const { return size_; }

    // Starts the file over from its first byte.
    void restart() {
        if (::ftruncate(descriptor_, 0) != 0 || ::lseek(descriptor_, 0, SEEK_SET) != 0) throw fileError("could not reset");
        size_ = 0;
        writeSource();
    }

    // Drops the bytes when the download fails: they cannot be continued.
    void discardOnFailure() { discard_ = true; }

    // Feeds the bytes already on disk to `hash`.
    void hashContents(Sha256& hash, const std::stop_token& stop) const {
        std::vector<char> buffer(1 << 20);
        std::uint64_t offset = 0;
        while (offset < size_) {
            if (stop.stop_requested()) throw CancellationError();
            const ssize_t count = ::pread(descriptor_, buffer.data(), buffer.size(), off_t(offset));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw fileError("could not read back");
            hash.add(buffer.data(), std::size_t(count));
            offset += std::uint64_t(count);
        }
    }

    // Appends at the end; a full file system ends the download with the space still needed.
    void write(const char* data, std::size_t length, std::optional<std::uint64_t> expected) {
        if (::lseek(descriptor_, off_t(size_), SEEK_SET) < 0) throw fileError("could not write");
        while (length > 0) {
            const ssize_t written = ::write(descriptor_, data, length);
            if (written < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOSPC || errno == EDQUOT) {
                    discard_ = true;
                    const std::uint64_t needed = expected && *expected > size_ ? *expected - size_ : length;
                    throw diskFull(needed, std::nullopt);
                }
                throw fileError("could not write");
            }
            data += written;
            length -= std::size_t(written);
            size_ += std::uint64_t(written);
        }
    }

    // Syncs the data, renames the file into place (which replaces a link at the target by the
    // file itself, never writing through it) and syncs the folder, so that a power loss
    // leaves either no file or the whole one.
    void commit() {
        const auto failure = DurableFile::commit(directory_, descriptor_, temporary_, name_, sourceName_);
        descriptor_ = -1;
        if (failure && failure->step != DurableFile::Step::syncFolder) {
            errno = failure->error;
            throw fileError(failure->step == DurableFile::Step::rename ? "could not store"
                                                                       : "could not finish writing");
        }
        committed_ = true;
    }

private:
    std::string readSource() const {
        const int descriptor = ::openat(directory_, sourceName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return {};
        char buffer[512];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        ::close(descriptor);
        return count > 0 ? std::string(buffer, std::size_t(count)) : std::string();
    }
    void writeSource() {
        const int descriptor =
            ::openat(directory_, sourceName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor < 0) throw fileError("could not create");
        const bool written = ::write(descriptor, source_.data(), source_.size()) == ssize_t(source_.size());
        ::close(descriptor);
        if (!written) {
            if (errno == ENOSPC || errno == EDQUOT) throw diskFull(source_.size(), std::nullopt);
            throw fileError("could not write");
        }
    }

    DownloadError fileError(const char* verb) const {
        if (errno == ENOSPC || errno == EDQUOT) return diskFull(1, std::nullopt);
        return DownloadError(Reason::fileSystem, explained(savingAdvice, std::string("the download ") + verb + " " +
                                                                             quotedName(name_) + ": " +
                                                                             std::strerror(errno)));
    }

    std::string name_;
    std::string temporary_;
    std::string sourceName_;
    std::string source_;
    int directory_ = -1;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
    bool committed_ = false;
    bool discard_ = false;
};

// Free bytes for an unprivileged writer on the file system of `folder`, or of its nearest
// existing parent.
std::optional<std::uint64_t> freeBytes(std::filesystem::path folder) {
    while (!folder.empty()) {
        struct statvfs status {};
        if (::statvfs(folder.c_str(), &status) == 0) return std::uint64_t(status.f_bavail) * status.f_frsize;
        if (errno != ENOENT || folder == folder.parent_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

// "bytes START-END/TOTAL" of a 206 answer.
struct ContentRange {
    std::uint64_t start = 0, end = 0, total = 0;
};
std::optional<ContentRange> parseContentRange(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    unsigned long long start = 0, end = 0, total = 0;
    char tail = 0;
    if (std::sscanf(header->c_str(), "bytes %llu-%llu/%llu%c", &start, &end, &total, &tail) != 3) return std::nullopt;
    if (end < start || end >= total) return std::nullopt;
    return ContentRange{start, end, total};
}

}  // namespace

CurlModelHubClient::Options CurlModelHubClient::Options::fromEnvironment() {
    Options options;
    if (const char* endpoint = std::getenv(std::string(endpointVariable).c_str()); endpoint && *endpoint)
        options.endpoint = endpoint;
    if (const char* token = std::getenv(std::string(tokenVariable).c_str()); token && *token)
        options.accessToken = std::string(token);
    return options;
}

CurlModelHubClient::CurlModelHubClient(std::filesystem::path downloadBase, Options options)
    : downloadBase_(std::move(downloadBase)), options_(std::move(options)) {}

CurlModelHubClient::~CurlModelHubClient() = default;

bool CurlModelHubClient::isSafeRelativePath(std::string_view name, int maximumFolderDepth) {
    if (name.empty() || name.front() == '/' || name.size() > maximumNameBytes) return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    std::size_t start = 0;
    int folders = 0;
    while (true) {
        const auto slash = name.find('/', start);
        const auto component = name.substr(start, slash - start);
        if (component.empty() || component == "." || component == ".." ||
            component.size() + sourceSuffix.size() + 1 > maximumComponentBytes)
            return false;
        if (slash == std::string_view::npos) return true;
        if (++folders > maximumFolderDepth) return false;
        start = slash + 1;
    }
}

std::string CurlModelHubClient::partialFileName(std::string_view name) {
    const auto slash = name.rfind('/');
    const auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return "." + std::string(file) + std::string(incompleteSuffix);
}

std::filesystem::path CurlModelHubClient::localRepositoryFolder(std::string_view repositoryId) const {
    return repositoryFolder(downloadBase_, repositoryId);
}

std::filesystem::path CurlModelHubClient::downloadSnapshot(const Repository& repository,
                                                           const std::vector<std::string>& filePatterns,
                                                           const ProgressHandler& progress, std::stop_token stop) {
    const auto folder = localRepositoryFolder(repository.id);
    const auto cancelled = [] { return CancellationError(); };
    if (stop.stop_requested()) throw cancelled();

    HubConnection connection(options_);
    const std::string revision = escaped(connection.handle(), repository.revision);
    const std::string repositoryPath = escapedPath(connection.handle(), repository.id);
    const std::string what = "the model " + repository.id + " at " + repository.revision + " from " + connection.endpoint();
    const auto fileUrl = [&](const std::string& name) {
        return connection.endpoint() + "/" + repositoryPath + "/resolve/" + revision + "/" +
               escapedPath(connection.handle(), name);
    };

    std::string listingBody;
    {
        Transfer transfer{stop, nullptr,
                          [&](const char* data, std::size_t length) {
                              if (listingBody.size() + length > maximumListingBytes) return false;
                              listingBody.append(data, length);
                              return true;
                          },
                          std::nullopt, {}};
        connection.perform({connection.endpoint() + "/api/models/" + repositoryPath + "/revision/" + revision +
                                "?blobs=true",
                            false, 0, options_.baseDeadline},
                           transfer, what);
    }

    struct Planned {
        ListedFile file;
        std::filesystem::path target;
        bool present = false;
    };
    const Listing listing = parseListing(listingBody, what, repository.revision);
    std::vector<Planned> plan;
    for (const auto& file : listing.files) {
        if (!matchesAny(file.name, filePatterns)) continue;
        if (!isSafeRelativePath(file.name, options_.maximumFolderDepth))
            throw DownloadError(Reason::unsafeFileName,
                                explained(untrustworthyAdvice,
                                          "a listed file name that is not safe to store: " + quotedName(file.name)));
        if (file.size && *file.size > options_.maximumFileBytes)
            throw DownloadError(Reason::unverified,
                                explained(untrustworthyAdvice, quotedName(file.name) + " is listed at " +
                                                                   readableSize(*file.size) + ", more than any model file"));
        plan.push_back(Planned{file, std::filesystem::path(file.name), false});
    }

    // A file on disk is complete by construction; it is fetched again only when the listing
    // says it has changed size.
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    std::uint64_t needed = 0;
    std::set<std::filesystem::path> partials;
    for (auto& item : plan) {
        const auto onDisk = sizeOfOwnFile(folder, item.target);
        if (onDisk && (!item.file.size || *item.file.size == *onDisk)) {
            item.present = true;
            item.file.size = *onDisk;
            completed += *onDisk;
            total += *onDisk;
            continue;
        }
        if (!item.file.size) {
            if (stop.stop_requested()) throw cancelled();
            Transfer transfer{stop, nullptr, nullptr, std::nullopt, {}};
            connection.perform({fileUrl(item.file.name), true, 0, options_.baseDeadline}, transfer, item.file.name);
            item.file.size = connection.announcedLength();
            if (item.file.size && *item.file.size > options_.maximumFileBytes)
                throw DownloadError(Reason::unverified,
                                    explained(untrustworthyAdvice, quotedName(item.file.name) + " is announced at " +
                                                                       readableSize(*item.file.size) +
                                                                       ", more than any model file"));
        }
        const auto partial = (folder / item.target).parent_path() / partialFileName(item.file.name);
        partials.insert(partial);
        partials.insert(partial.parent_path() / ("." + item.target.filename().string() + std::string(sourceSuffix)));
        const auto kept = sizeOfOwnFile(folder, std::filesystem::relative(partial, folder)).value_or(0);
        total += item.file.size.value_or(0);
        needed += item.file.size.value_or(0) - std::min(kept, item.file.size.value_or(0));
    }

    if (needed > 0)
        if (const auto available = freeBytes(folder); available && *available < needed) throw diskFull(needed, available);

    int filesDone = 0;
    for (const auto& item : plan) filesDone += item.present ? 1 : 0;
    const auto report = [&](std::uint64_t done, std::uint64_t all) {
        if (progress) progress(Progress{done, all < done ? done : all, filesDone, int(plan.size())});
    };
    report(completed, total);

    removeStaleIncompleteFiles(folder, partials);
    for (auto& item : plan) {
        if (item.present) continue;
        if (stop.stop_requested()) throw cancelled();
        const std::optional<std::uint64_t> listed = item.file.size;
        PartialFile partial(folder, item.target, sourceRecord(listing.revision, listed.value_or(0), item.file.sha256));
        if (listed && partial.size() >= *listed) partial.restart();

        // The hash covers the whole file: the bytes kept are read back first.
        std::optional<Sha256> hash;
        if (item.file.sha256) {
            hash.emplace();
            partial.hashContents(*hash, stop);
        }
        const std::uint64_t resumedFrom = partial.size();
        const std::uint64_t deadlineBytes = listed.value_or(options_.maximumFileBytes) - resumedFrom;
        const std::chrono::milliseconds deadline =
            options_.baseDeadline +
            std::chrono::milliseconds(deadlineBytes * 1000 / std::max<std::uint64_t>(1, options_.deadlineBytesPerSecond));

        // Decided at the first byte of the body, once the status and headers are known.
        std::optional<std::uint64_t> expected = listed;
        bool started = false;
        std::uint64_t announced = listed.value_or(0);
        Transfer transfer{
            stop,
            [&](std::uint64_t, std::uint64_t) {
                if (started) report(completed + partial.size(), total);
            },
            nullptr, std::nullopt, {}};
        transfer.onData = [&](const char* data, std::size_t length) {
            if (!started) {
                started = true;
                const long status = connection.responseCode();
                const auto range = parseContentRange(transfer.headers.contentRange);
                if (resumedFrom > 0 && status == 206) {
                    // Only the very bytes asked for, of the very file listed, continue it.
                    if (!range || range->start != resumedFrom || (listed && range->total != *listed)) {
                        partial.discardOnFailure();
                        throw DownloadError(Reason::incomplete,
                                            explained(interruptedAdvice, "the server sent another part of " +
                                                                             quotedName(item.file.name) + " than asked"));
                    }
                    expected = range->total;
                } else {
                    // The whole file: whatever was kept is written over.
                    if (partial.size() > 0) partial.restart();
                    if (hash) {
                        hash.emplace();
                    }
                    const auto length = connection.announcedLength();
                    if (listed && length && *length != *listed) {
                        partial.discardOnFailure();
                        throw DownloadError(Reason::unverified,
                                            explained(untrustworthyAdvice, "the server announced " + std::to_string(*length) +
                                                                               " bytes for " + quotedName(item.file.name) +
                                                                               ", the list " + std::to_string(*listed)));
                    }
                    if (!expected) expected = length;
                }
                if (expected && *expected > options_.maximumFileBytes) {
                    partial.discardOnFailure();
                    throw DownloadError(Reason::unverified,
                                        explained(untrustworthyAdvice, quotedName(item.file.name) + " is announced at " +
                                                                           readableSize(*expected) +
                                                                           ", more than any model file"));
                }
                if (!listed && expected) {
                    total += *expected;
                    announced = *expected;
                }
            }
            const std::uint64_t limit = expected.value_or(options_.maximumFileBytes);
            if (partial.size() + length > limit) {
                partial.discardOnFailure();
                throw DownloadError(expected ? Reason::incomplete : Reason::unverified,
                                    explained(untrustworthyAdvice, "the server sent more than " + std::to_string(limit) +
                                                                       " bytes for " + quotedName(item.file.name)));
            }
            partial.write(data, length, expected);
            if (hash) hash->add(data, length);
            return true;
        };
        try {
            connection.perform({fileUrl(item.file.name), false, resumedFrom, deadline}, transfer, item.file.name);
        } catch (const DownloadError& error) {
            // A range the server cannot serve: the kept bytes are of no use.
            if (resumedFrom > 0 && connection.responseCode() == 416) partial.discardOnFailure();
            throw;
        }
        if (!started) {
            // An empty body: only a file listed or announced as empty is complete.
            if (resumedFrom == 0 && !expected) expected = connection.announcedLength();
        }
        if (!expected) {
            partial.discardOnFailure();
            throw DownloadError(Reason::unverified,
                                explained(untrustworthyAdvice, "neither the list nor the server said how large " +
                                                                   quotedName(item.file.name) + " is"));
        }
        if (partial.size() != *expected)
            throw DownloadError(Reason::incomplete,
                                explained(interruptedAdvice, quotedName(item.file.name) + " ended after " +
                                                                 std::to_string(partial.size()) + " of " +
                                                                 std::to_string(*expected) + " bytes"));
        if (const auto linked = transfer.headers.sha256(); !item.file.sha256 && linked) {
            // Without a hash in the list, the ETag of an LFS file names it.
            Sha256 whole;
            partial.hashContents(whole, stop);
            if (whole.hex() != *linked) {
                partial.discardOnFailure();
                throw DownloadError(Reason::unverified, explained(untrustworthyAdvice, quotedName(item.file.name) +
                                                                                           " does not match its hash"));
            }
        }
        if (hash && hash->hex() != *item.file.sha256) {
            partial.discardOnFailure();
            throw DownloadError(Reason::unverified,
                                explained(untrustworthyAdvice, quotedName(item.file.name) + " does not match its hash"));
        }
        partial.commit();
        if (!listed && partial.size() > announced) total += partial.size() - announced;
        completed += partial.size();
        ++filesDone;
        report(completed, total);
    }
    report(total, total);
    return folder;
}

}  // namespace murmurline

#include "Platform/Linux/CurlModelHubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace murmurline {
namespace {

using Reason = ModelHubClient::DownloadError::Reason;
using DownloadError = ModelHubClient::DownloadError;

// A listing is a few kilobytes; anything past this is not the hub talking.
constexpr std::size_t maximumListingBytes = 32u << 20;
constexpr long maximumRedirects = 10;
constexpr std::string_view userAgent = "Murmurline/0.1";

void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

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

// What one transfer saw, shared with the libcurl callbacks.
struct Transfer {
    std::stop_token stop;
    std::function<void(std::uint64_t received, std::uint64_t announced)> onProgress;
    // Body sink; returns false to abort the transfer.
    std::function<bool(const char*, std::size_t)> onData;
    bool sinkFailed = false;
};

int transferInfo(void* context, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t,
                 curl_off_t) {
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
    if (!transfer.onData || !transfer.onData(data, length)) {
        transfer.sinkFailed = true;
        return 0;
    }
    return length;
}

class HubSession {
public:
    HubSession(const CurlModelHubClient::Options& options)
        : options_(options), endpoint_(trimmedEndpoint(options.endpoint)) {
        initializeCurlOnce();
        handle_.reset(curl_easy_init());
        if (!handle_) throw DownloadError(Reason::network, "The network library could not start.");
        if (options_.accessToken) {
            const std::string header = "Authorization: Bearer " + *options_.accessToken;
            authorization_.reset(curl_slist_append(nullptr, header.c_str()));
        }
    }

    const std::string& endpoint() const { return endpoint_; }
    CURL* handle() const { return handle_.get(); }

    // Runs one request. `what` names the resource in error messages.
    void perform(const std::string& url, bool headOnly, Transfer& transfer,
                 const std::string& what) {
        CURL* h = handle_.get();
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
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
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(options_.stallTimeout.count()));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &transferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receiveBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        if (headOnly) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        if (authorization_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, authorization_.get());

        const CURLcode code = curl_easy_perform(h);
        if (code == CURLE_OK) return;
        if (transfer.stop.stop_requested())
            throw DownloadError(Reason::cancelled, "The download was cancelled.");
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (status == 404)
                throw DownloadError(Reason::notFound, "The model hub has no " + what + ".");
            if (status == 401 || status == 403)
                throw DownloadError(Reason::unauthorized,
                                    "The model hub refused access to " + what + ".");
            throw DownloadError(Reason::httpStatus, "The model hub answered HTTP " +
                                                        std::to_string(status) + " for " + what +
                                                        ".");
        }
        if (code == CURLE_WRITE_ERROR && transfer.sinkFailed)
            throw DownloadError(Reason::incomplete, "The download of " + what + " was rejected.");
        if (code == CURLE_PARTIAL_FILE)
            throw DownloadError(Reason::incomplete, "The download of " + what + " ended early.");
        if (code == CURLE_OPERATION_TIMEDOUT)
            throw DownloadError(Reason::network, "The download of " + what + " stalled.");
        throw DownloadError(Reason::network, "The download of " + what + " failed: " +
                                                 curl_easy_strerror(code));
    }

    // The size the last response announced, when it did.
    std::optional<std::uint64_t> announcedLength() const {
        curl_off_t length = -1;
        if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
                CURLE_OK ||
            length < 0)
            return std::nullopt;
        return std::uint64_t(length);
    }

private:
    const CurlModelHubClient::Options& options_;
    std::string endpoint_;
    EasyHandle handle_;
    HeaderList authorization_;
};

struct ListedFile {
    std::string name;
    std::optional<std::uint64_t> size;
};

std::vector<ListedFile> parseListing(const std::string& body, const std::string& what) {
    const auto invalid = [&] {
        return DownloadError(Reason::invalidListing,
                             "The model hub sent an unreadable file list for " + what + ".");
    };
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw invalid();
    const auto siblings = json.find("siblings");
    if (siblings == json.end() || !siblings->is_array()) throw invalid();
    std::vector<ListedFile> files;
    for (const auto& sibling : *siblings) {
        if (!sibling.is_object()) throw invalid();
        const auto name = sibling.find("rfilename");
        if (name == sibling.end() || !name->is_string()) throw invalid();
        ListedFile file{name->get<std::string>(), std::nullopt};
        // With blobs requested the hub gives "size", and "lfs.size" for large files.
        if (const auto lfs = sibling.find("lfs");
            lfs != sibling.end() && lfs->is_object() && lfs->contains("size") &&
            (*lfs)["size"].is_number_unsigned())
            file.size = (*lfs)["size"].get<std::uint64_t>();
        else if (const auto size = sibling.find("size");
                 size != sibling.end() && size->is_number_unsigned())
            file.size = size->get<std::uint64_t>();
        files.push_back(std::move(file));
    }
    return files;
}

bool matchesAny(const std::string& name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    for (const auto& pattern : patterns)
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

std::optional<std::uint64_t> sizeOfRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

// A file being written under a hidden temporary name next to its target; removed unless
// committed.
class PartialFile {
public:
    explicit PartialFile(const std::filesystem::path& target) : target_(target) {
        std::error_code error;
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) throw fileError("could not create the folder for");
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".incomplete.XXXXXX"))
                .string();
        descriptor_ = mkstemp(pattern.data());
        if (descriptor_ < 0) throw fileError("could not create");
        path_ = pattern;
    }
    ~PartialFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    bool write(const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t written = ::write(descriptor_, data, length);
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += written;
            length -= std::size_t(written);
            size_ += std::uint64_t(written);
        }
        return true;
    }
    std::uint64_t size() const { return size_; }

    void commit() {
        if (::fsync(descriptor_) != 0 || ::close(descriptor_) != 0) {
            descriptor_ = -1;
            throw fileError("could not finish writing");
        }
        descriptor_ = -1;
        if (std::rename(path_.c_str(), target_.c_str()) != 0) throw fileError("could not store");
        committed_ = true;
    }

private:
    DownloadError fileError(const char* verb) const {
        return DownloadError(Reason::fileSystem, std::string("The model download ") + verb + " " +
                                                     target_.filename().string() + ": " +
                                                     std::strerror(errno) + ".");
    }

    std::filesystem::path target_;
    std::string path_;
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

}  // namespace

CurlModelHubClient::Options CurlModelHubClient::Options::fromEnvironment() {
    Options options;
    if (const char* endpoint = std::getenv(std::string(endpointVariable).c_str());
        endpoint && *endpoint)
        options.endpoint = endpoint;
    if (const char* token = std::getenv(std::string(tokenVariable).c_str()); token && *token)
        options.accessToken = std::string(token);
    return options;
}

CurlModelHubClient::CurlModelHubClient(std::filesystem::path downloadBase, Options options)
    : downloadBase_(std::move(downloadBase)), options_(std::move(options)) {}

CurlModelHubClient::~CurlModelHubClient() = default;

bool CurlModelHubClient::isSafeRelativePath(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = name.find('/', start);
        const auto component = name.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::filesystem::path CurlModelHubClient::localRepositoryFolder(
    std::string_view repositoryId) const {
    return repositoryFolder(downloadBase_, repositoryId);
}

std::filesystem::path CurlModelHubClient::downloadSnapshot(
    const Repository& repository, const std::vector<std::string>& filePatterns,
    const ProgressHandler& progress, std::stop_token stop) {
    const auto folder = localRepositoryFolder(repository.id);
    const auto cancelled = [] {
        return DownloadError(Reason::cancelled, "The download was cancelled.");
    };
    if (stop.stop_requested()) throw cancelled();

    HubSession session(options_);
    const std::string revision = escaped(session.handle(), repository.revision);
    const std::string repositoryPath = escapedPath(session.handle(), repository.id);
    const std::string what = "the model " + repository.id + " at " + repository.revision;

    std::string listingBody;
    {
        Transfer transfer{stop, nullptr, [&](const char* data, std::size_t length) {
                              if (listingBody.size() + length > maximumListingBytes) return false;
                              listingBody.append(data, length);
                              return true;
                          }};
        session.perform(session.endpoint() + "/api/models/" + repositoryPath + "/revision/" +
                            revision,
                        false, transfer, what);
    }

    struct Planned {
        ListedFile file;
        std::filesystem::path target;
        bool present = false;
    };
    std::vector<Planned> plan;
    for (auto& file : parseListing(listingBody, what)) {
        if (!matchesAny(file.name, filePatterns)) continue;
        if (!isSafeRelativePath(file.name))
            throw DownloadError(Reason::unsafeFileName,
                                "The model hub listed a file name that is not safe to store: \u201C" +
                                    file.name + "\u201D.");
        auto target = folder / file.name;
        plan.push_back(Planned{std::move(file), std::move(target), false});
    }

    // A file on disk is complete by construction; it is fetched again only when the listing
    // says it has changed size.
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    for (auto& item : plan) {
        const auto onDisk = sizeOfRegularFile(item.target);
        if (onDisk && (!item.file.size || *item.file.size == *onDisk)) {
            item.present = true;
            item.file.size = *onDisk;
            completed += *onDisk;
            total += *onDisk;
            continue;
        }
        if (!item.file.size) {
            if (stop.stop_requested()) throw cancelled();
            Transfer transfer{stop, nullptr, nullptr};
            session.perform(session.endpoint() + "/" + repositoryPath + "/resolve/" + revision +
                                "/" + escapedPath(session.handle(), item.file.name),
                            true, transfer, item.file.name);
            item.file.size = session.announcedLength();
        }
        total += item.file.size.value_or(0);
    }

    const auto report = [&](std::uint64_t done, std::uint64_t all) {
        if (progress) progress(Progress{done, all < done ? done : all});
    };
    report(completed, total);

    for (auto& item : plan) {
        if (item.present) continue;
        if (stop.stop_requested()) throw cancelled();
        PartialFile partial(item.target);
        const std::optional<std::uint64_t> listed = item.file.size;
        std::uint64_t announced = listed.value_or(0);
        Transfer transfer{
            stop,
            [&](std::uint64_t received, std::uint64_t announcedNow) {
                if (!listed && announcedNow > announced) {
                    total += announcedNow - announced;
                    announced = announcedNow;
                }
                report(completed + received, total);
            },
            [&](const char* data, std::size_t length) {
                if (listed && partial.size() + length > *listed) return false;
                return partial.write(data, length);
            }};
        session.perform(session.endpoint() + "/" + repositoryPath + "/resolve/" + revision + "/" +
                            escapedPath(session.handle(), item.file.name),
                        false, transfer, item.file.name);
        const auto expected = listed ? listed : session.announcedLength();
        if (expected && partial.size() != *expected)
            throw DownloadError(Reason::incomplete,
                                "The download of " + item.file.name + " ended after " +
                                    std::to_string(partial.size()) + " of " +
                                    std::to_string(*expected) + " bytes.");
        partial.commit();
        if (!listed && partial.size() > announced) total += partial.size() - announced;
        completed += partial.size();
        report(completed, total);
    }
    report(total, total);
    return folder;
}

}  // namespace murmurline

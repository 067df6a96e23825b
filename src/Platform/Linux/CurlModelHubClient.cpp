#include "Platform/Linux/CurlModelHubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "Concurrency/CancellationError.h"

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

class HubConnection {
public:
    HubConnection(const CurlModelHubClient::Options& options)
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
            throw CancellationError();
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
std::optional<std::uint64_t> sizeOfOwnFile(const std::filesystem::path& folder,
                                           const std::filesystem::path& relative) {
    std::error_code error;
    auto path = folder;
    for (const auto& component : relative) {
        path /= component;
        const auto status = std::filesystem::symlink_status(path, error);
        if (error || std::filesystem::is_symlink(status)) return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)) || error)
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

constexpr std::string_view incompleteMarker = ".incomplete.";

bool isIncompleteName(const std::string& name) {
    const auto marker = name.rfind(incompleteMarker);
    return name.size() > 1 && name[0] == '.' && marker != std::string::npos && marker > 1 &&
           name.size() - marker - incompleteMarker.size() == 6;
}

// Removes what killed downloads of the repository left behind. A temporary file still being
// written is locked by its writer and stays.
void removeStaleIncompleteFiles(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(folder, error), end;
    for (; !error && entries != end; entries.increment(error)) {
        const auto& entry = *entries;
        if (!entry.is_regular_file(error) || entry.is_symlink(error) || !isIncompleteName(entry.path().filename().string()))
            continue;
        const int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) continue;
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
        ::close(descriptor);
    }
}

// A file being written under a hidden temporary name next to its target; removed unless
// committed. Every folder from the repository folder down is opened without following links,
// so a link planted in the folder cannot send the download elsewhere.
class PartialFile {
public:
    PartialFile(const std::filesystem::path& folder, const std::filesystem::path& relative)
        : name_(relative.filename().string()) {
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
        static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device entropy;
        std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
        for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
            std::string candidate = "." + name_ + std::string(incompleteMarker);
            for (int i = 0; i < 6; ++i) candidate += letters[pick(entropy)];
            descriptor_ = ::openat(directory_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (descriptor_ >= 0) temporary_ = candidate;
            else if (errno != EEXIST) break;
        }
        if (descriptor_ < 0) throw fileError("could not create");
        // Tells a later download's clean-up that this file is still being written.
        ::flock(descriptor_, LOCK_EX);
    }
    ~PartialFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!committed_ && !temporary_.empty()) ::unlinkat(directory_, temporary_.c_str(), 0);
        if (directory_ >= 0) ::close(directory_);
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

    // Renaming replaces a link at the target by the file itself; it never writes through it.
    void commit() {
        if (::fsync(descriptor_) != 0 || ::close(descriptor_) != 0) {
            descriptor_ = -1;
            throw fileError("could not finish writing");
        }
        descriptor_ = -1;
        if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) throw fileError("could not store");
        committed_ = true;
    }

private:
    DownloadError fileError(const char* verb) const {
        return DownloadError(Reason::fileSystem, std::string("The model download ") + verb + " " +
                                                     quotedName(name_) + ": " + std::strerror(errno) + ".");
    }

    std::string name_;
    std::string temporary_;
    int directory_ = -1;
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
    const auto cancelled = [] { return CancellationError(); };
    if (stop.stop_requested()) throw cancelled();

    HubConnection connection(options_);
    const std::string revision = escaped(connection.handle(), repository.revision);
    const std::string repositoryPath = escapedPath(connection.handle(), repository.id);
    const std::string what = "the model " + repository.id + " at " + repository.revision;

    std::string listingBody;
    {
        Transfer transfer{stop, nullptr, [&](const char* data, std::size_t length) {
                              if (listingBody.size() + length > maximumListingBytes) return false;
                              listingBody.append(data, length);
                              return true;
                          }};
        connection.perform(connection.endpoint() + "/api/models/" + repositoryPath + "/revision/" +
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
                                "The model hub listed a file name that is not safe to store: " +
                                    quotedName(file.name) + ".");
        auto target = std::filesystem::path(file.name);
        plan.push_back(Planned{std::move(file), std::move(target), false});
    }

    // A file on disk is complete by construction; it is fetched again only when the listing
    // says it has changed size.
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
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
            Transfer transfer{stop, nullptr, nullptr};
            connection.perform(connection.endpoint() + "/" + repositoryPath + "/resolve/" + revision +
                                "/" + escapedPath(connection.handle(), item.file.name),
                            true, transfer, item.file.name);
            item.file.size = connection.announcedLength();
        }
        total += item.file.size.value_or(0);
    }

    int filesDone = 0;
    for (const auto& item : plan) filesDone += item.present ? 1 : 0;
    const auto report = [&](std::uint64_t done, std::uint64_t all) {
        if (progress) progress(Progress{done, all < done ? done : all, filesDone, int(plan.size())});
    };
    report(completed, total);

    removeStaleIncompleteFiles(folder);
    for (auto& item : plan) {
        if (item.present) continue;
        if (stop.stop_requested()) throw cancelled();
        PartialFile partial(folder, item.target);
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
        connection.perform(connection.endpoint() + "/" + repositoryPath + "/resolve/" + revision + "/" +
                            escapedPath(connection.handle(), item.file.name),
                        false, transfer, item.file.name);
        const auto expected = listed ? listed : connection.announcedLength();
        if (expected && partial.size() != *expected)
            throw DownloadError(Reason::incomplete,
                                "The download of " + item.file.name + " ended after " +
                                    std::to_string(partial.size()) + " of " +
                                    std::to_string(*expected) + " bytes.");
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

/*
 * Keeps one build number in a small file as a high-water mark: a feed that falls below it is
 * refused, and the file is rewritten only when a feed goes beyond both the mark and the running
 * build.
 */
#include "Platform/Linux/UpdateFeedHistory.h"

#include <fstream>
#include <iterator>

#include "Platform/Linux/UpdateBuild.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateFiles.h"

namespace murmurline {

std::optional<std::string> UpdateFeedHistory::highestSeen(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // A valid file holds at most maximumLength characters and a newline; the one byte more makes a
    // longer file show itself.
    std::string text(UpdateBuild::maximumLength + 2, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    if (!text.ends_with('\n')) return std::nullopt;
    text.pop_back();
    if (!UpdateBuild::isValid(text)) return std::nullopt;
    return text;
}

void UpdateFeedHistory::admit(const std::filesystem::path& file,
                              const std::optional<std::string>& feedHighest,
                              std::string_view runningBuild) {
    if (file.empty()) return;
    const auto seen = highestSeen(file);
    // With a mark of 150, a feed that is empty or ends at 149 throws, while 150 again passes and
    // writes nothing.
    if (seen && (!feedHighest || UpdateBuild::isNewer(*seen, *feedHighest)))
        throw UpdateError(UpdateError::feedReplayed,
                          "The update feed is older than one this computer has already seen (build " +
                              *seen + "); it was ignored.");
    if (!feedHighest || !UpdateBuild::isNewer(*feedHighest, runningBuild)) return;
    if (seen && !UpdateBuild::isNewer(*feedHighest, *seen)) return;
    // A failure here surfaces in replaceFile, which needs the folder for its temporary file.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    UpdateFiles::replaceFile(file, *feedHighest + "\n");
}

}  // namespace murmurline

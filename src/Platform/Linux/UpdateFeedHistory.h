#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// The highest signed build that any feed has offered beyond the running one, kept across
// launches. A feed whose builds are all older than that is a replay of a superseded feed
// (which would freeze the user on an old build, or hide a fix) and is refused. Builds are
// the feed's sequence because they are what the update key signs: an unsigned feed cannot
// raise the mark with a build nobody signed.
struct UpdateFeedHistory {
    // Absent when nothing was kept or the file is not one this made.
    static std::optional<std::string> highestSeen(const std::filesystem::path& file);

    // Throws UpdateError (feedReplayed) when `feedHighest` (the highest verified build of the
    // feed, absent for an empty one) is older than the mark; raises the mark when the feed
    // goes beyond both it and `runningBuild`. An empty path keeps nothing and refuses nothing.
    static void admit(const std::filesystem::path& file, const std::optional<std::string>& feedHighest,
                      std::string_view runningBuild);
};

}  // namespace murmurline

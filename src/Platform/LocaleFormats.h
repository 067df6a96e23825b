#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace murmurline {

// How the user's locale writes a moment, for the texts that show one. Main thread.
class LocaleFormats {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~LocaleFormats() = default;

    // The time of day in the locale's short style ("14:05", "2:05 PM").
    virtual std::string shortTime(Date date) const = 0;
    // The day and the time of day, both in the short style.
    virtual std::string shortDateAndTime(Date date) const = 0;

    // The formats the program's texts use: the C library's 24-hour clock in local time until
    // the application installs the desktop's.
    static const LocaleFormats& current();
    static void setCurrent(std::shared_ptr<const LocaleFormats> formats);
};

}  // namespace murmurline

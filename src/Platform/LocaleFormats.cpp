/*
 * Formats dates through one process-wide, replaceable formatter, which uses the C library's locale
 * until another is installed.
 */
#include "Platform/LocaleFormats.h"

#include <ctime>

namespace murmurline {
namespace {

class CLibraryFormats final : public LocaleFormats {
public:
    std::string shortTime(Date date) const override { return text(date, "%H:%M"); }
    std::string shortDateAndTime(Date date) const override { return text(date, "%x %H:%M"); }

private:
    static std::string text(Date date, const char* format) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
        std::tm local{};
        localtime_r(&seconds, &local);
        char buffer[128];
        // strftime returns the length written, or 0 if the text does not fit, which gives an empty
        // string.
        return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &local));
    }
};

std::shared_ptr<const LocaleFormats>& installed() {
    static std::shared_ptr<const LocaleFormats> formats = std::make_shared<CLibraryFormats>();
    return formats;
}

}  // namespace

// The reference holds only until setCurrent replaces the formatter.
const LocaleFormats& LocaleFormats::current() { return *installed(); }

void LocaleFormats::setCurrent(std::shared_ptr<const LocaleFormats> formats) {
    // Null restores the C library formats, so installed() is never empty.
    installed() = formats ? std::move(formats) : std::make_shared<CLibraryFormats>();
}

}  // namespace murmurline

#include "Platform/Qt/QtLocaleFormats.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace murmurline {
namespace {

using namespace std::chrono;

TEST(QtLocaleFormats, ClockTimesAreWrittenAsTheLocaleWritesThem) {
    setenv("TZ", "UTC", 1);
    tzset();
    const LocaleFormats::Date afternoon = sys_days{2026y / 12 / 16} + 14h + 5min;
    const struct {
        const char* locale;
        const char* contains;
        const char* lacks;
    } cases[] = {
        {"en_US", "2:05", "14:05"},  // a 12-hour clock
        {"de_DE", "14:05", "PM"},
        {"C", "14:05", "PM"},
    };
    QtLocaleFormats formats;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
        const std::string time = formats.shortTime(afternoon);
        EXPECT_NE(time.find(c.contains), std::string::npos) << time;
        EXPECT_EQ(time.find(c.lacks), std::string::npos) << time;
        const std::string both = formats.shortDateAndTime(afternoon);
        EXPECT_NE(both.find(c.contains), std::string::npos) << both;
        EXPECT_NE(both.find("16"), std::string::npos) << "no day in " << both;
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_NE(formats.shortTime(afternoon).find("PM"), std::string::npos);
}

}  // namespace
}  // namespace murmurline

#include "Platform/Qt/QtLocaleFormats.h"

#include <QDateTime>
#include <QLocale>

namespace murmurline {
namespace {

QDateTime local(LocaleFormats::Date date) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(qint64(milliseconds)).toLocalTime();
}

}  // namespace

std::string QtLocaleFormats::shortTime(Date date) const {
    return QLocale().toString(local(date).time(), QLocale::ShortFormat).toStdString();
}

std::string QtLocaleFormats::shortDateAndTime(Date date) const {
    return QLocale().toString(local(date), QLocale::ShortFormat).toStdString();
}

}  // namespace murmurline

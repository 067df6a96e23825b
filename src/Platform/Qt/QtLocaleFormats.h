#pragma once

#include "Platform/LocaleFormats.h"

namespace murmurline {

// The locale's formats as Qt knows them: the default QLocale, which is the desktop's unless
// the application chose another.
class QtLocaleFormats final : public LocaleFormats {
public:
    std::string shortTime(Date date) const override;
    std::string shortDateAndTime(Date date) const override;
};

}  // namespace murmurline

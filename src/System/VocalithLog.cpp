#include "System/VocalithLog.h"

#include "Base/AppIdentity.h"

namespace murmurline {

const Logger& VocalithLog::audio() {
    static const Logger logger(std::string(AppIdentity::bundleIdentifier), std::string(audioCategory));
    return logger;
}

const Logger& VocalithLog::dictation() {
    static const Logger logger(std::string(AppIdentity::bundleIdentifier),
                               std::string(dictationCategory));
    return logger;
}

}  // namespace murmurline

#pragma once

#include <stdexcept>
#include <string>

#include "Platform/SoftwareUpdateDriver.h"

namespace murmurline {

// Why a check or an installation stopped. `what()` is the sentence the user is shown; the
// code tells the failures apart in the driver's error domain.
class UpdateError : public std::runtime_error {
public:
    enum Code : int {
        noUpdateFound = SoftwareUpdateDriver::noUpdateFoundCode,
        installationCanceled = SoftwareUpdateDriver::installationCanceledCode,
        notStarted = 2001,
        sessionInProgress = 2002,
        invalidSettings = 2003,
        network = 3001,
        httpStatus = 3002,
        insecureAddress = 3003,
        insecureRedirect = 3004,
        feedTooLarge = 3005,
        feedUnreadable = 3006,
        feedSignatureInvalid = 3007,
        feedReplayed = 3008,
        archiveTooLarge = 3101,
        archiveIncomplete = 3102,
        signatureMalformed = 3103,
        signatureInvalid = 3104,
        archiveUnreadable = 3105,
        entryLeavesFolder = 3106,
        entryAbsolutePath = 3107,
        linkLeavesFolder = 3108,
        entryUnsupported = 3109,
        applicationMissing = 3110,
        fileSystem = 3111,
        releaseNotNewer = 3112,
        relaunchFailed = 3113,
    };

    UpdateError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const noexcept { return code_; }

    SoftwareUpdateDriver::Error error() const {
        return {std::string(SoftwareUpdateDriver::errorDomain), int(code_), what()};
    }

private:
    Code code_;
};

}  // namespace murmurline

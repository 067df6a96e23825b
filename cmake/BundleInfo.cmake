# The build's version texts, update settings and web site, written into the binary. The update defaults
# are placeholders that the update controller's configuration test rejects, so a build that
# was not given real deployment values never checks for updates.
set(MURMURLINE_SHORT_VERSION "${PROJECT_VERSION}" CACHE STRING "Version shown to the user")
set(MURMURLINE_BUILD_VERSION "1" CACHE STRING
    "Build number that update checks compare: a plain decimal number without leading zeros")
# Builds name the folders releases install into and decide what is newer, so nothing looser
# than a plain number is a build.
string(LENGTH "${MURMURLINE_BUILD_VERSION}" murmurline_build_length)
if(NOT MURMURLINE_BUILD_VERSION MATCHES "^(0|[1-9][0-9]*)$" OR murmurline_build_length GREATER 18)
  message(FATAL_ERROR "MURMURLINE_BUILD_VERSION must be a plain number of at most 18 digits, "
                      "without leading zeros (got \"${MURMURLINE_BUILD_VERSION}\")")
endif()
set(MURMURLINE_UPDATE_FEED_URL "https://updates.murmurline.invalid/releases.xml"
    CACHE STRING "Address of the release feed (https)")
set(MURMURLINE_PRODUCT_WEBSITE "vocalith.org" CACHE STRING
    "Domain of the product's web site, named where the program sends users for new versions")
set(MURMURLINE_UPDATE_PUBLIC_KEY "REPLACE_WITH_BASE64_ED25519_PUBLIC_KEY"
    CACHE STRING "Ed25519 public key that signs releases, standard Base64 of 32 bytes")
set(MURMURLINE_UPDATE_REQUIRES_SIGNED_FEED "" CACHE STRING
    "ON when the feed carries a detached signature that must verify; empty reads as off")
set(MURMURLINE_UPDATE_VERIFIES_BEFORE_EXTRACTION "" CACHE STRING
    "ON when archives are verified before they are unpacked; empty reads as off")

# Sets `out_var` to the generated source that defines BundleInfo::main().
function(murmurline_bundle_info out_var)
  set(generated ${PROJECT_BINARY_DIR}/generated/BundleInfo.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/BundleInfo.cpp.in ${generated} @ONLY)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

# The build's version texts and update settings, written into the binary. The update defaults
# are placeholders that the update controller's configuration test rejects, so a build that
# was not given real deployment values never checks for updates.
set(MURMURLINE_SHORT_VERSION "${PROJECT_VERSION}" CACHE STRING "Version shown to the user")
set(MURMURLINE_BUILD_VERSION "1" CACHE STRING "Build number that update checks compare")
set(MURMURLINE_UPDATE_FEED_URL "https://updates.murmurline.invalid/releases.xml"
    CACHE STRING "Address of the release feed (https)")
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

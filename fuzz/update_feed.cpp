// The release feed comes from the network: whatever it holds is refused cleanly or read as items.
#include "FuzzInput.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    try {
        const auto items = UpdateFeed::parse(fuzz::text(data, size));
        (void)UpdateFeed::newestUpdate(items, "100", "12");
    } catch (const UpdateError&) {
    }
    return 0;
}

// The speech model's completion record: the program writes it, but it lies in a folder the
// user can edit and a crash can leave it half written.
#include "FuzzInput.h"
#include "Inference/Parakeet/ParakeetSpeechEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    const auto record = fuzz::inputFile(data, size, ParakeetSpeechEngine::completionRecordFileName);
    (void)ParakeetSpeechEngine::isComplete(record.parent_path());
    return 0;
}

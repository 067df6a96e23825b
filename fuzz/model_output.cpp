// What the language model writes back, cleaned and judged against the dictated source: the
// model's text is as foreign as its files.
#include "FuzzInput.h"
#include "Transcription/TranscriptPolishPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    // The source is the part before the first NUL, the model's output the rest.
    const auto input = fuzz::text(data, size);
    const auto split = input.find('\0');
    const auto source = split == std::string_view::npos ? std::string_view("the dictated text, 12 words or so") : input.substr(0, split);
    const auto output = split == std::string_view::npos ? input : input.substr(split + 1);
    const auto cleaned = TranscriptPolishPolicy::cleanModelOutput(output, source);
    (void)TranscriptPolishPolicy::isAcceptable(cleaned, source);
    (void)TranscriptPolishPolicy::isStreamingEditAcceptable(cleaned, source);
    (void)TranscriptPolishPolicy::conservativeProjection(cleaned, source);
    (void)TranscriptPolishPolicy::unwrapJSONContainer(output);
    (void)TranscriptPolishPolicy::matchingSentenceBoundaries(cleaned, source);
    (void)TranscriptPolishPolicy::chunks(output, 220);
    return 0;
}

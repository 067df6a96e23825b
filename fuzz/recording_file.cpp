// A recording file read back for transcription: a crash may truncate it, anything may replace
// it. Read in blocks to the end, as the sample loader reads it.
#include "FuzzInput.h"
#include "Platform/AudioPCMBuffer.h"
#include "Platform/Linux/SndfileAudioFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    SndfileAudioFiles files;
    try {
        auto reader = files.openForReading(fuzz::inputFile(data, size, "recording.wav"));
        AudioPCMBuffer buffer(reader->processingFormat(), 4096);
        // A header may claim any length; the blocks stop at the data actually there.
        for (int block = 0; block < 256; ++block) {
            reader->read(buffer);
            if (buffer.frameLength() == 0) break;
        }
        (void)reader->length();
    } catch (const AudioFileReader::Error&) {
    }
    return 0;
}

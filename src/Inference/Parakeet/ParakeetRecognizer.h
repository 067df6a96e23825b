#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Inference/Parakeet/ParakeetDecoder.h"
#include "Inference/Parakeet/ParakeetEncoder.h"
#include "Inference/Parakeet/ParakeetFrontEnd.h"
#include "Inference/Parakeet/ParakeetModel.h"
#include "Inference/Core/ComputePool.h"
#include "Inference/Parakeet/ParakeetVocabulary.h"

namespace murmurline {

// A loaded Parakeet TDT model ready to recognize 16 kHz mono audio. Recognitions are
// serialized: one runs at a time, each with the decoder state its caller made fresh.
class ParakeetRecognizer {
public:
    struct Options {
        std::size_t threads = 0;   // 0: the machine's hardware threads
        // Encoder frames one attention window may hold; 0 means the model's positional
        // limit. Longer audio is encoded in overlapping windows.
        int maxWindowFrames = 0;
    };

    struct Result {
        std::string text;
        std::vector<int> tokens;
    };

    // One encoder window: the encoder frames [begin, end) it is fed, and the frames
    // [keepBegin, keepEnd) whose output it contributes.
    struct Window {
        std::int64_t begin, end, keepBegin, keepEnd;
        friend bool operator==(const Window&, const Window&) = default;
    };

    // `tokenPickers` chooses the decoder's tokens; empty means the product's greedy choice.
    ParakeetRecognizer(std::shared_ptr<const ParakeetModel> model, Options options,
                       ParakeetTokenPickerFactory tokenPickers = {});

    static std::unique_ptr<ParakeetRecognizer> load(const std::filesystem::path& folder,
                                                    ParakeetModel::Precision precision, Options options);

    int decoderLayerCount() const { return decoder_.layerCount(); }
    ParakeetDecoderState makeDecoderState(int layers) const;

    Result recognize(std::span<const float> samples, ParakeetDecoderState& state);

    // Brings the model's weights and the threads back up to speed for a recognition expected
    // soon (see ParakeetModel::warm). Returns at once while a recognition runs: that one is
    // already doing it.
    void warm();

    // The stages on their own, for the reference comparison and the benchmark.
    ParakeetMatrix features(std::span<const float> samples) { return frontEnd_.compute(samples, &pool_); }
    ParakeetMatrix encode(std::span<const float> samples);
    // One encoder pass over features of at most one window.
    ParakeetMatrix encodeFeatures(const ParakeetMatrix& features);
    const ParakeetModel& model() const noexcept { return *model_; }

    // Windows of at most `limit` frames covering `frames`, neighbours overlapping by an
    // eighth of the limit, each keeping the half of the overlap nearer its own centre.
    static std::vector<Window> planWindows(std::int64_t frames, int limit);

private:
    std::shared_ptr<const ParakeetModel> model_;
    ParakeetFrontEnd frontEnd_;
    ParakeetEncoder encoder_;
    ParakeetDecoder decoder_;
    ParakeetVocabulary vocabulary_;
    ComputePool pool_;
    int windowLimit_;
    ParakeetTokenPickerFactory tokenPickers_;
    std::mutex mutex_;
    // Kept from pass to pass, so that only the longest recording so far pays for first touching
    // the activations' memory; a pass over more feature frames than this lets it go again
    // (two minutes of audio keep some hundred megabytes, a full window several hundred).
    static constexpr std::size_t workspaceRetentionFrames = 12000;
    std::mutex workspaceMutex_;
    ParakeetEncoder::Workspace workspace_;
};

}  // namespace murmurline

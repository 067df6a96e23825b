#include "Inference/Parakeet/ParakeetRecognizer.h"

#include <algorithm>

#include "Inference/Core/InferenceError.h"

namespace murmurline {

ParakeetRecognizer::ParakeetRecognizer(std::shared_ptr<const ParakeetModel> model, Options options,
                                       ParakeetTokenPickerFactory tokenPickers)
    : model_(std::move(model)),
      frontEnd_(model_->config.preprocessor),
      encoder_(*model_),
      decoder_(*model_),
      vocabulary_(model_->config.joint.vocabulary),
      pool_(static_cast<unsigned>(options.threads)),
      windowLimit_(options.maxWindowFrames > 0 ? options.maxWindowFrames : model_->config.encoder.posEmbMaxLen),
      tokenPickers_(std::move(tokenPickers)) {}

std::unique_ptr<ParakeetRecognizer> ParakeetRecognizer::load(const std::filesystem::path& folder,
                                                             ParakeetModel::Precision precision, Options options) {
    return std::make_unique<ParakeetRecognizer>(ParakeetModel::load(folder, precision), options);
}

ParakeetDecoderState ParakeetRecognizer::makeDecoderState(int layers) const {
    if (layers != decoder_.layerCount())
        throw InferenceError("a decoder state needs " + std::to_string(decoder_.layerCount()) + " layers, not " +
                                 std::to_string(layers));
    return decoder_.freshState();
}

std::vector<ParakeetRecognizer::Window> ParakeetRecognizer::planWindows(std::int64_t frames, int limit) {
    std::vector<Window> windows;
    if (frames <= 0) return windows;
    if (frames <= limit) return {{0, frames, 0, frames}};
    const std::int64_t overlap = std::max(2, limit / 8) / 2 * 2;
    const std::int64_t stride = limit - overlap;
    for (std::int64_t begin = 0;; begin += stride) {
        const std::int64_t end = std::min(frames, begin + limit);
        const bool last = end == frames;
        windows.push_back({begin, end, begin == 0 ? 0 : begin + overlap / 2, last ? end : end - overlap / 2});
        if (last) break;
    }
    return windows;
}

ParakeetMatrix ParakeetRecognizer::encodeFeatures(const ParakeetMatrix& features) {
    std::lock_guard lock(workspaceMutex_);
    ParakeetMatrix encoded = encoder_.encode(features, pool_, workspace_);
    if (features.rows() > workspaceRetentionFrames) workspace_ = {};
    return encoded;
}

ParakeetMatrix ParakeetRecognizer::encode(std::span<const float> samples) {
    const auto& c = model_->config;
    const std::int64_t samplesPerFrame =
        static_cast<std::int64_t>(c.preprocessor.hopLength()) * c.encoder.subsamplingFactor;
    const std::int64_t frames = c.encoder.outputLength(frontEnd_.frameCount(samples.size()));
    const auto windows = planWindows(frames, windowLimit_);
    if (windows.size() == 1) return encodeFeatures(features(samples));

    ParakeetMatrix stitched(frames, c.encoder.dModel);
    for (const auto& window : windows) {
        const auto first = static_cast<std::size_t>(window.begin * samplesPerFrame);
        const auto last = std::min(samples.size(), static_cast<std::size_t>(window.end * samplesPerFrame));
        const ParakeetMatrix part = encodeFeatures(features(samples.subspan(first, last - first)));
        for (std::int64_t f = window.keepBegin; f < window.keepEnd; ++f) {
            const std::int64_t local = std::min<std::int64_t>(f - window.begin, static_cast<std::int64_t>(part.rows()) - 1);
            std::copy(part.row(local), part.row(local) + part.cols(), stitched.row(f));
        }
    }
    return stitched;
}

void ParakeetRecognizer::warm() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock) model_->warm(pool_);
}

ParakeetRecognizer::Result ParakeetRecognizer::recognize(std::span<const float> samples, ParakeetDecoderState& state) {
    std::lock_guard lock(mutex_);
    if (state.layers != decoder_.layerCount())
        throw InferenceError("A decoder state of " + std::to_string(state.layers) + " layers does not fit a model of " +
                             std::to_string(decoder_.layerCount()));
    // A state made from the layer count alone is sized here, all zero as a fresh state is.
    const std::size_t size = static_cast<std::size_t>(state.layers) * model_->config.decoder.predHidden;
    if (state.hidden.size() != size || state.cell.size() != size) {
        state.hidden.assign(size, 0.0f);
        state.cell.assign(size, 0.0f);
    }
    Result result;
    const ParakeetMatrix encoded = encode(samples);
    const ParakeetTokenPicker picker =
        tokenPickers_ ? tokenPickers_(model_->config, static_cast<std::int64_t>(encoded.rows())) : ParakeetTokenPicker{};
    result.tokens = decoder_.decode(encoded, state, pool_, picker);
    result.text = vocabulary_.decode(result.tokens);
    return result;
}

}  // namespace murmurline

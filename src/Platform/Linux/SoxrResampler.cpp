#include "Platform/Linux/SoxrResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "Models/MurmurlineError.h"

namespace murmurline {
namespace {

bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0; }

// Equal rates need no filter, and skipping it keeps the samples bit-identical.
class PassThroughStream final : public Resampler::Stream {
public:
    std::vector<float> process(std::span<const float> samples) override {
        return {samples.begin(), samples.end()};
    }
    std::vector<float> flush() override { return {}; }
};

class SoxrStream final : public Resampler::Stream {
public:
    SoxrStream(double inputRate, double outputRate)
        : inputRate_(inputRate), outputRate_(outputRate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr || soxr_ == nullptr) {
            soxr_delete(soxr_);
            throw MurmurlineError::audioConversionFailed();
        }
    }
    ~SoxrStream() override { soxr_delete(soxr_); }
    SoxrStream(const SoxrStream&) = delete;
    SoxrStream& operator=(const SoxrStream&) = delete;

    std::vector<float> process(std::span<const float> samples) override {
        std::vector<float> output;
        inputFrames_ += samples.size();
        const std::size_t chunk =
            Resampler::outputFrameCount(samples.size(), inputRate_, outputRate_) + 64;
        std::size_t consumed = 0;
        while (consumed < samples.size()) {
            const std::size_t start = output.size();
            output.resize(start + chunk);
            std::size_t inputDone = 0;
            std::size_t outputDone = 0;
            const soxr_error_t error =
                soxr_process(soxr_, samples.data() + consumed, samples.size() - consumed,
                             &inputDone, output.data() + start, chunk, &outputDone);
            if (error != nullptr) throw MurmurlineError::audioConversionFailed();
            output.resize(start + outputDone);
            consumed += inputDone;
        }
        return limited(std::move(output));
    }

    std::vector<float> flush() override {
        std::vector<float> output;
        const std::size_t expected =
            Resampler::outputFrameCount(inputFrames_, inputRate_, outputRate_);
        const std::size_t chunk = 4096;
        for (;;) {
            const std::size_t start = output.size();
            output.resize(start + chunk);
            std::size_t outputDone = 0;
            const soxr_error_t error =
                soxr_process(soxr_, nullptr, 0, nullptr, output.data() + start, chunk, &outputDone);
            if (error != nullptr) throw MurmurlineError::audioConversionFailed();
            output.resize(start + outputDone);
            if (outputDone == 0 || outputFrames_ + output.size() >= expected) break;
        }
        output = limited(std::move(output));
        // The filter's tail may round the other way; zeros at the very end are inaudible and
        // keep the length promise.
        if (outputFrames_ < expected) {
            output.resize(output.size() + (expected - outputFrames_), 0.0f);
            outputFrames_ = expected;
        }
        return output;
    }

private:
    // Never emits past the length that the input so far calls for; the final length can only
    // grow from there.
    std::vector<float> limited(std::vector<float> output) {
        const std::size_t allowed =
            Resampler::outputFrameCount(inputFrames_, inputRate_, outputRate_) - outputFrames_;
        if (output.size() > allowed) output.resize(allowed);
        outputFrames_ += output.size();
        return output;
    }

    double inputRate_;
    double outputRate_;
    soxr_t soxr_ = nullptr;
    std::size_t inputFrames_ = 0;
    std::size_t outputFrames_ = 0;
};

}  // namespace

std::unique_ptr<Resampler::Stream> SoxrResampler::makeStream(double inputRate,
                                                             double outputRate) const {
    if (!isUsableRate(inputRate) || !isUsableRate(outputRate))
        throw MurmurlineError::audioConversionFailed();
    if (inputRate == outputRate) return std::make_unique<PassThroughStream>();
    return std::make_unique<SoxrStream>(inputRate, outputRate);
}

std::vector<float> SoxrResampler::resample(std::span<const float> samples, double inputRate,
                                           double outputRate) const {
    auto stream = makeStream(inputRate, outputRate);
    std::vector<float> output = stream->process(samples);
    std::vector<float> tail = stream->flush();
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

}  // namespace murmurline

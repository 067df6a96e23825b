#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Concurrency/Executor.h"
#include "Transcription/TranscriptPolishing.h"

namespace murmurline {

// A polishing service whose calls finish only when the test runs `modelExecutor`, answering
// from a script (the source unchanged unless told otherwise; throwing fails the call).
class ScriptedTranscriptPolishing final : public TranscriptPolishing {
public:
    struct Call {
        bool wholeText = false;
        std::string text;
        std::string precedingContext;
        std::string followingContext;
    };
    using Answer = std::function<std::string(const Call&)>;

    explicit ScriptedTranscriptPolishing(Executor& modelExecutor);

    Task<std::string> polish(std::string text, PostProcessingModel model) override;
    Task<std::string> polishStreamingSegment(std::string segment, std::string precedingContext,
                                             std::string followingContext,
                                             PostProcessingModel model) override;

    void setAnswer(Answer answer);
    std::vector<Call> calls() const;

private:
    Task<std::string> answer(Call call);

    Executor& modelExecutor_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<Call> calls_;
};

}  // namespace murmurline

#include "Support/ScriptedTranscriptPolishing.h"

#include "Concurrency/ResumeOn.h"

namespace murmurline {

ScriptedTranscriptPolishing::ScriptedTranscriptPolishing(Executor& modelExecutor)
    : modelExecutor_(modelExecutor), answer_([](const Call& call) { return call.text; }) {}

Task<std::string> ScriptedTranscriptPolishing::polish(std::string text, PostProcessingModel) {
    return answer(Call{true, std::move(text), {}, {}});
}

Task<std::string> ScriptedTranscriptPolishing::polishStreamingSegment(std::string segment,
                                                                      std::string precedingContext,
                                                                      std::string followingContext,
                                                                      PostProcessingModel) {
    return answer(Call{false, std::move(segment), std::move(precedingContext),
                       std::move(followingContext)});
}

Task<std::string> ScriptedTranscriptPolishing::answer(Call call) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        answer = answer_;
    }
    co_await resumeOn(modelExecutor_);
    co_return answer(call);
}

void ScriptedTranscriptPolishing::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<ScriptedTranscriptPolishing::Call> ScriptedTranscriptPolishing::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace murmurline

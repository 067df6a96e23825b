#pragma once

#include <string>

#include "Concurrency/Task.h"
#include "Models/PostProcessingModel.h"

namespace murmurline {

// Polishing with the language model, as the streaming polisher needs it. Both operations may
// fail; callers keep the unpolished text when they do.
class TranscriptPolishing {
public:
    virtual ~TranscriptPolishing() = default;

    // The polished whole text.
    virtual Task<std::string> polish(std::string text, PostProcessingModel model) = 0;

    // The polished segment alone; the contexts guide the model and are not returned.
    virtual Task<std::string> polishStreamingSegment(std::string segment,
                                                     std::string precedingContext,
                                                     std::string followingContext,
                                                     PostProcessingModel model) = 0;
};

}  // namespace murmurline

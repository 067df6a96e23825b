#pragma once

#include "Inference/Qwen3/Qwen3LanguageModelRuntime.h"
#include "Platform/SpeechRecognitionEngine.h"

#include <functional>
#include <memory>

namespace murmurline {

// What an entry may choose about the application it runs.
struct ApplicationOptions {
    // The speech engine under the recognizer; empty means the product's Parakeet engine.
    std::function<std::unique_ptr<SpeechRecognitionEngine>()> makeSpeechEngine;
    // The threads the language model computes on; 0 means one per hardware thread.
    unsigned languageModelThreads = 0;
    // How the language model picks its tokens; empty means the product's sampler.
    Qwen3LanguageModelRuntime::TokenPickerFactory languageModelTokenPickers;
};

// The whole application, from the command line to its orderly quit: the process entry's
// body, shared with the end-to-end tests' own entry. Returns the exit code.
int runApplication(int argc, char** argv, ApplicationOptions options = {});

}  // namespace murmurline

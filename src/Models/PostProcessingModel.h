#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace murmurline {

// The polishing models, named by their raw values.
enum class PostProcessingModel { qwen3_0_6b };

struct PostProcessingModels {
    static constexpr std::array<PostProcessingModel, 1> allCases{PostProcessingModel::qwen3_0_6b};

    static constexpr std::string_view rawValue(PostProcessingModel model) {
        switch (model) {
        case PostProcessingModel::qwen3_0_6b: return "qwen3-0.6b-4bit";
        }
        return {};
    }
    // The identifier is the raw value.
    static constexpr std::string_view id(PostProcessingModel model) { return rawValue(model); }

    // Exact, case-sensitive match of a raw value; anything else is none.
    static constexpr std::optional<PostProcessingModel> fromRawValue(std::string_view raw) {
        for (auto model : allCases)
            if (rawValue(model) == raw) return model;
        return std::nullopt;
    }
};

}  // namespace murmurline

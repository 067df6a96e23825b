#pragma once

#include <span>
#include <string>
#include <vector>

namespace murmurline {

// The model's SentencePiece vocabulary: pieces whose leading "▁" marks a word start.
class ParakeetVocabulary {
public:
    explicit ParakeetVocabulary(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

    // The text of the token ids: pieces joined, each "▁" read as a space, the leading space
    // dropped. Control pieces ("<unk>", "<|…|>") and ids outside the vocabulary add nothing;
    // "<0xNN>" pieces add their byte.
    std::string decode(std::span<const int> ids) const;

private:
    std::vector<std::string> pieces_;
};

}  // namespace murmurline

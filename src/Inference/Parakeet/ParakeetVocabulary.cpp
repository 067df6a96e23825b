#include "Inference/Parakeet/ParakeetVocabulary.h"

#include <cstdlib>

namespace murmurline {

std::string ParakeetVocabulary::decode(std::span<const int> ids) const {
    static const std::string wordStart = "\xE2\x96\x81";  // ▁
    std::string text;
    for (int id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) continue;
        const std::string& piece = pieces_[id];
        if (piece.size() == 6 && piece.starts_with("<0x") && piece.back() == '>') {
            text.push_back(static_cast<char>(std::strtol(piece.substr(3, 2).c_str(), nullptr, 16)));
            continue;
        }
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        for (std::size_t i = 0; i < piece.size();) {
            if (piece.compare(i, wordStart.size(), wordStart) == 0) {
                text.push_back(' ');
                i += wordStart.size();
            } else {
                text.push_back(piece[i++]);
            }
        }
    }
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace murmurline

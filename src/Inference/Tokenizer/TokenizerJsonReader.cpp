#include "Inference/Tokenizer/TokenizerJsonReader.h"

#include "Inference/Core/ForeignJson.h"
#include "Inference/Tokenizer/TokenizerError.h"

namespace murmurline {
namespace {

using Json = nlohmann::json;

class Handler : public nlohmann::json_sax<Json> {
public:
    explicit Handler(TokenizerJsonReader& out) : out_(out) {}

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return number(v, v); }
    bool number_unsigned(number_unsigned_t v) override { return number(v, v > 0x7FFFFFFFu ? -1 : static_cast<std::int64_t>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool binary(binary_t& v) override { return value(Json::binary(v)); }

    bool string(string_t& v) override {
        switch (mode_) {
        case Mode::vocabulary: return fail("A vocabulary entry is not a number.");
        case Mode::merges: {
            const auto space = v.find(' ');
            if (space == std::string::npos) return fail("The merge " + quotedExcerpt(v) + " has no space.");
            out_.merges.emplace_back(v.substr(0, space), v.substr(space + 1));
            return true;
        }
        case Mode::mergePair:
            pair_.push_back(std::move(v));
            return true;
        case Mode::tree: return value(std::move(v));
        }
        return true;
    }

    bool start_object(std::size_t) override {
        if (mode_ == Mode::tree && inModel() && key_ == "vocab") {
            mode_ = Mode::vocabulary;
            out_.hasVocabulary = true;
            return true;
        }
        if (mode_ != Mode::tree) return fail("The vocabulary or merge list holds an object.");
        if (!withinDepth()) return false;
        return open(Json::object());
    }
    bool key(string_t& v) override {
        key_ = std::move(v);
        return true;
    }
    bool end_object() override {
        if (mode_ == Mode::vocabulary) {
            mode_ = Mode::tree;
            return true;
        }
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (mode_ == Mode::tree && inModel() && key_ == "merges") {
            mode_ = Mode::merges;
            return true;
        }
        if (mode_ == Mode::merges) {
            mode_ = Mode::mergePair;
            pair_.clear();
            return true;
        }
        if (mode_ != Mode::tree) return fail("The vocabulary or merge list is malformed.");
        if (!withinDepth()) return false;
        return open(Json::array());
    }
    bool end_array() override {
        if (mode_ == Mode::mergePair) {
            if (pair_.size() != 2) return fail("A merge is not a pair of tokens.");
            out_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
            mode_ = Mode::merges;
            return true;
        }
        if (mode_ == Mode::merges) {
            mode_ = Mode::tree;
            return true;
        }
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail(std::string("The tokenizer description is not valid JSON: ") + error.what());
    }

    const std::string& error() const { return error_; }

private:
    enum class Mode { tree, vocabulary, merges, mergePair };

    // Directly inside the top-level "model" object.
    bool inModel() const { return stack_.size() == 2 && modelDepthKey_ == "model"; }

    // The tree outside the vocabulary and merges is copied and walked recursively when the
    // tables are built, so its nesting is bounded while reading.
    bool withinDepth() {
        if (stack_.size() < static_cast<std::size_t>(maximumForeignJsonDepth)) return true;
        return fail("The tokenizer description nests deeper than " + std::to_string(maximumForeignJsonDepth) + " levels.");
    }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool number(Json v, std::int64_t integer) {
        if (mode_ == Mode::vocabulary) {
            if (integer < 0 || integer > 0x7FFFFFFF) return fail("The vocabulary entry " + quotedExcerpt(key_) + " has an invalid id.");
            out_.vocabulary.emplace_back(key_, static_cast<TokenId>(integer));
            return true;
        }
        if (mode_ != Mode::tree) return fail("The merge list holds a number.");
        return value(std::move(v));
    }

    Json* insert(Json v) {
        if (stack_.empty()) {
            out_.description = std::move(v);
            return &out_.description;
        }
        auto& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        if (stack_.size() == 1) modelDepthKey_ = key_;
        auto& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    bool value(Json v) {
        if (mode_ != Mode::tree) return fail("The vocabulary or merge list is malformed.");
        insert(std::move(v));
        return true;
    }

    bool open(Json container) {
        stack_.push_back(insert(std::move(container)));
        return true;
    }

    TokenizerJsonReader& out_;
    Mode mode_ = Mode::tree;
    std::vector<Json*> stack_;
    std::string key_;
    std::string modelDepthKey_;
    std::vector<std::string> pair_;
    std::string error_;
};

}  // namespace

TokenizerJsonReader TokenizerJsonReader::read(std::string_view json) {
    TokenizerJsonReader out;
    Handler handler(out);
    const bool complete = Json::sax_parse(json.begin(), json.end(), &handler);
    if (!complete) {
        throw TokenizerError(handler.error().empty() ? std::string("The tokenizer description is not valid JSON.")
                                                     : handler.error());
    }
    return out;
}

}  // namespace murmurline

#include "Inference/Tokenizer/TokenizerConfiguration.h"

#include "Inference/Core/ForeignJson.h"
#include "Inference/Tokenizer/TokenizerError.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace murmurline {
namespace {

// A marker token is written either as its text or as an added-token object with "content".
std::optional<std::string> tokenName(const nlohmann::json& root, const char* key) {
    const auto found = root.find(key);
    if (found == root.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_object() && found->contains("content") && (*found)["content"].is_string())
        return (*found)["content"].get<std::string>();
    return std::nullopt;
}

std::string chatTemplateOf(const nlohmann::json& root) {
    const auto found = root.find("chat_template");
    if (found == root.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    for (const auto& named : *found)
        if (named.at("name").get<std::string>() == "default") return named.at("template").get<std::string>();
    return {};
}

}  // namespace

TokenizerConfiguration TokenizerConfiguration::fromFile(const std::filesystem::path& tokenizerConfigJson) {
    std::ifstream file(tokenizerConfigJson, std::ios::binary);
    if (!file) throw TokenizerError("The tokenizer configuration " + tokenizerConfigJson.string() + " cannot be read.");
    std::ostringstream contents;
    contents << file.rdbuf();
    try {
        return fromJson(contents.str());
    } catch (const TokenizerError& error) {
        throw TokenizerError("The tokenizer configuration " + tokenizerConfigJson.string() + " is unusable: " + error.what());
    }
}

TokenizerConfiguration TokenizerConfiguration::fromJson(std::string_view tokenizerConfigJson) {
    nlohmann::json root;
    try {
        root = parseForeignJson(tokenizerConfigJson);
    } catch (const nlohmann::json::exception& error) {
        throw TokenizerError(std::string("The tokenizer configuration is not valid JSON: ") + error.what());
    } catch (const ForeignJsonTooDeep& error) {
        throw TokenizerError(std::string("The tokenizer configuration is unusable: ") + error.what());
    }
    if (!root.is_object()) throw TokenizerError("The tokenizer configuration is not a JSON object.");
    TokenizerConfiguration configuration;
    try {
        configuration.chatTemplate = chatTemplateOf(root);
    } catch (const nlohmann::json::exception& error) {
        throw TokenizerError(std::string("The chat template entry is malformed: ") + error.what());
    }
    configuration.bosToken = tokenName(root, "bos_token");
    configuration.eosToken = tokenName(root, "eos_token");
    configuration.padToken = tokenName(root, "pad_token");
    const auto addBos = root.find("add_bos_token");
    configuration.addBosToken = addBos != root.end() && addBos->is_boolean() && addBos->get<bool>();
    return configuration;
}

}  // namespace murmurline

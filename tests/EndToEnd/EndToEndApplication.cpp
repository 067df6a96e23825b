// The application as the end-to-end tests run it: the product's whole run, with the speech
// engine of the tests' choosing.
//
//   murmurline-end-to-end [--pocketsphinx] [application arguments...]
//
// --pocketsphinx hands the coordinator the pocketsphinx engine, which hears synthesized
// speech word for word; without it the application runs its own engines.
#include "App/Application.h"
#include "EndToEnd/PocketsphinxSpeechEngine.h"

#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    using namespace murmurline;
    ApplicationOptions options;
    std::vector<char*> arguments;
    for (int index = 0; index < argc; ++index) {
        if (index > 0 && std::strcmp(argv[index], "--pocketsphinx") == 0) {
            options.makeSpeechEngine = [] { return std::make_unique<PocketsphinxSpeechEngine>(); };
            continue;
        }
        arguments.push_back(argv[index]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    return runApplication(count, arguments.data(), std::move(options));
}

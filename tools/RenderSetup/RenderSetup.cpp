// Renders every look of every setup page to PNG, offscreen:
//   render-setup [--scale S] [--only NAME] OUTPUT_FOLDER
// writes OUTPUT_FOLDER/setup-NAME.png for each page state, at S times the points.

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Support/OffscreenApplication.h"
#include "Support/OnboardingScenes.h"

// Parses the arguments, then renders the scenes one after another, printing each path once its PNG
// is saved. Exit codes are 0 when at least one image was written, 1 when a save failed or no scene
// matched, and 2 for bad arguments.
int main(int argc, char** argv) {
    double scale = 2.0;
    std::string only;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--scale" && i + 1 < argc)
            scale = std::atof(argv[++i]);
        else if (argument == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            folder = argument;
    }
    // atof gives 0 for text that isn't a number, so "--scale abc" ends here. Writing !(scale > 0)
    // rather than scale <= 0 also rejects NaN.
    if (folder.empty() || !(scale > 0)) {
        std::fprintf(stderr, "usage: render-setup [--scale S] [--only NAME] OUTPUT_FOLDER\n");
        return 2;
    }
    murmurline::offscreenApplication();
    QDir().mkpath(QString::fromStdString(folder));
    int written = 0;
    for (const auto& scene : murmurline::onboardingScenes()) {
        if (!only.empty() && only != scene.name) continue;
        murmurline::OnboardingStage stage(scene);
        const QString path = QString::fromStdString(folder) + QStringLiteral("/setup-") +
                             QString::fromUtf8(scene.name) + QStringLiteral(".png");
        // The first failed save ends the run; images already saved stay in the folder.
        if (!stage.render(scale).save(path)) {
            std::fprintf(stderr, "could not write %s\n", path.toUtf8().constData());
            return 1;
        }
        std::printf("%s\n", path.toUtf8().constData());
        ++written;
    }
    // An --only name that equals no scene name leaves written at 0, so a mistyped name exits with
    // 1.
    return written > 0 ? 0 : 1;
}

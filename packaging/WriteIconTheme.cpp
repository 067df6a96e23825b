// Writes the application icon into an icon-theme tree at build time: one PNG per size under
// hicolor/<size>x<size>/apps and the SVG under hicolor/scalable/apps, all drawn from the
// mark the program itself shows.
#include "App/Core/VocalithIcon.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: murmurline-write-icon-theme FOLDER\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const std::filesystem::path theme = std::filesystem::path(argv[1]) / "hicolor";
    const std::string name = murmurline::VocalithIcon::applicationId;
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const std::filesystem::path folder = theme / size / "apps";
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / (name + ".png");
        if (!murmurline::VocalithIcon::applicationIconImage(side).save(QString::fromStdString(file.string()))) {
            std::fprintf(stderr, "could not write %s\n", file.c_str());
            return 1;
        }
    }
    const std::filesystem::path scalable = theme / "scalable" / "apps";
    std::filesystem::create_directories(scalable);
    std::ofstream svg(scalable / (name + ".svg"), std::ios::binary);
    svg << murmurline::VocalithIcon::applicationIconSvg();
    svg.close();
    if (!svg) {
        std::fputs("could not write the SVG icon\n", stderr);
        return 1;
    }
    return 0;
}

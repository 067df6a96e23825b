/*
 * Finds which kernel key code types a given symbol unshifted, either in a layout compiled from
 * rule names or in an X server's current keymap. configuredLayout supplies the names, from the
 * environment or a settings file. Both searches go group by group, then key by key, so an earlier
 * group wins over a later one, and both subtract the X offset from the result.
 */
#include "Platform/Linux/XkbKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace murmurline::xkb {
namespace {

// X and XKB key codes are the kernel's moved up by 8.
constexpr int xKeyCodeOffset = 8;

// `KEY="value"` or `KEY=value` from a shell-style settings file.
std::optional<std::string> settingIn(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        // The key must start the line and be followed by "=", so commented-out or indented lines
        // do not match.
        if (!line.starts_with(key + "=")) continue;
        std::string value = line.substr(key.size() + 1);
        // Strips one matching pair: "us,ru" in quotes becomes us,ru. The size test keeps a lone
        // quote from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Reading goes on, so the last assignment wins, as it would in a shell.
        found = value;
    }
    return found;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::optional<LayoutNames> configuredLayout(const std::filesystem::path& keyboardFile) {
    LayoutNames names{environment("XKB_DEFAULT_RULES"), environment("XKB_DEFAULT_MODEL"),
                      environment("XKB_DEFAULT_LAYOUT"), environment("XKB_DEFAULT_VARIANT"),
                      environment("XKB_DEFAULT_OPTIONS")};
    // The layout alone decides the source. If it is unset or empty, the other variables are
    // dropped too, so that a model or variant is not combined with a layout from the file.
    if (!names.layout.empty()) return names;
    const auto layout = settingIn(keyboardFile, "XKBLAYOUT");
    if (!layout || layout->empty()) return std::nullopt;
    return LayoutNames{{},
                       settingIn(keyboardFile, "XKBMODEL").value_or(""),
                       *layout,
                       settingIn(keyboardFile, "XKBVARIANT").value_or(""),
                       settingIn(keyboardFile, "XKBOPTIONS").value_or("")};
}

std::optional<int> keyCodeTyping(const LayoutNames& layout, std::uint32_t keysym) {
    const std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
    if (!context) return std::nullopt;
    // Quiet: a layout that does not compile is answered with nothing, not with stderr lines.
    xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
    // Null asks the library for its default. The pointers lead into the caller's LayoutNames,
    // hence the parameter by reference: a copy would be gone before the keymap is compiled.
    auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
    const xkb_rule_names names{text(layout.rules), text(layout.model), text(layout.layout), text(layout.variant),
                               text(layout.options)};
    const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    if (!keymap) return std::nullopt;
    const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap.get());
    // With "ru,us" and the symbol for v, group 0 has no match on any key and group 1 finds X code
    // 55, returned as 47.
    for (xkb_layout_index_t group = 0; group < groups; ++group) {
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= xkb_keymap_max_keycode(keymap.get());
             ++key) {
            // Codes below 8 would turn negative. The group test matters because the library maps a
            // group the key lacks onto one it has, which would give a match in the wrong group.
            if (key < xKeyCodeOffset || group >= xkb_keymap_num_layouts_for_key(keymap.get(), key)) continue;
            const xkb_keysym_t* symbols = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), key, group, 0, &symbols);
            // The count comes first, as symbols may point to nothing when it is zero; a level that
            // yields several symbols is no match.
            if (count == 1 && symbols[0] == keysym) return static_cast<int>(key) - xKeyCodeOffset;
        }
    }
    return std::nullopt;
}

std::optional<int> keyCodeTyping(Display* display, std::uint32_t keysym) {
    if (display == nullptr) return std::nullopt;
    // Key types are fetched along with the symbols because the group width below is read from
    // them.
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr) return std::nullopt;
    std::optional<int> found;
    for (int group = 0; group < XkbNumKbdGroups && !found; ++group) {
        for (int key = keyboard->min_key_code; key <= keyboard->max_key_code && !found; ++key) {
            if (key < xKeyCodeOffset || group >= XkbKeyNumGroups(keyboard, key)) continue;
            // A group of width zero has no first level, so the width is tested before the entry is
            // read.
            if (XkbKeyGroupWidth(keyboard, key, group) > 0 && XkbKeySymEntry(keyboard, key, 0, group) == keysym)
                found = key - xKeyCodeOffset;
        }
    }
    // Reached whether or not a key was found: the loops stop on found instead of returning, so the
    // keymap is freed.
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

}  // namespace murmurline::xkb

#pragma once

#include <cstdint>

#include <immintrin.h>

namespace murmurline {

// The 64-byte operand of ldtilecfg (palette 1): how many rows and bytes per row each of the
// eight tile registers holds. Loading a configuration clears every tile.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

// GCC's ldtilecfg intrinsic names only the configuration's first bytes as read, so a barrier
// puts all of it in memory first.
__attribute__((target("amx-tile"))) inline void loadTileConfig(const TileConfig& config) {
    __asm__ volatile("" ::: "memory");
    _tile_loadconfig(&config);
}

}  // namespace murmurline

// Murmurline's process entry point.
#include <cstdio>

int main() {
    std::puts("Murmurline");
    return 0;
}

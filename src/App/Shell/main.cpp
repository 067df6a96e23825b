// Murmurline's process entry point.
#include "App/Shell/Application.h"

int main(int argc, char** argv) { return murmurline::runApplication(argc, argv); }

// Prints its arguments, one per line, and exits with the status given by
// the first one.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        std::printf("%s\n", argv[i]);
    return argc > 1 ? std::atoi(argv[1]) : 0;
}

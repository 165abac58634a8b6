// main() of every test program: enter the sandbox first, then run the tests
// inside it. No exec: under qemu-user an emulated program cannot exec
// another one of its architecture.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/harness/sandbox.h"

int main(int argc, char **argv) {
    harness::sandbox::Options options;
    options.binds = harness::sandbox::project_binds();
    std::string error;
    if (harness::sandbox::enter(options, error) != 0) {
        std::fprintf(stderr, "%s: cannot enter the test sandbox, no test was run: %s\n", argv[0], error.c_str());
        return 125;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

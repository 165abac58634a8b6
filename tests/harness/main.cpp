// main() of every test program: enter the sandbox first, then run the tests
// inside it. No exec: under qemu-user an emulated program cannot exec
// another one of its architecture.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/sandbox/sandbox.h"

int main(int argc, char **argv) {
    sandbox::Options options;
    options.binds = sandbox::project_binds(PROJECT_SOURCE_TREE, PROJECT_BINARY_TREE);
    std::string error;
    if (sandbox::enter(options, error) != 0) {
        std::fprintf(stderr, "%s: cannot enter the test sandbox, no test was run: %s\n", argv[0], error.c_str());
        return 125;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

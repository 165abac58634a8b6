// A test program whose one test ends the way $HARNESS_DIE_HOW says ("abort",
// "term" or "exit"); harness_test runs it to see such endings come through
// the sandbox's processes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

TEST(Die, AsAsked) {
    const char *how = std::getenv("HARNESS_DIE_HOW");
    const std::string h = how ? how : "";
    if (h == "abort")
        std::abort();
    if (h == "term")
        raise(SIGTERM);
    if (h == "exit")
        std::exit(3);
}

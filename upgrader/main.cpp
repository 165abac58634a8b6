#include "upgrader/startup.h"

int main(int argc, char **argv) { return upgrader_main(argc, argv); }

#include "lib/run.hpp"

int main(int argc, char** argv) { return vorn::desktop::run(argc, argv); }

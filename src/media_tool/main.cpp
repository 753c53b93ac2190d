#include "media_tool/vestrel.hpp"

int main(int argc, char** argv) { return vestrel::main(argc, argv); }

#include "cli/entry.hpp"

int main(int argc, char** argv) { return nuvex::cli::main_entry(argc, argv); }

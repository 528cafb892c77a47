// schemalift: the upgrade of the suite database from the command line (see cli.h).
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return schemalift::cli::main(args);
}

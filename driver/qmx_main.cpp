/*
 * Hands the arguments after the program name to RunProgram and returns its result as the exit
 * code.
 */
#include <string>
#include <vector>

#include "driver/run_sequence.h"

int main(int argc, char** argv) {
    std::vector<std::string> parameters(argv + 1, argv + argc);
    return qmx::RunProgram(parameters);
}

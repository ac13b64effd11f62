/*
 * Runs the program on its command line and returns its status.
 */
#include "arguments.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    return runProgram(commandLineWords(argc, argv));
}

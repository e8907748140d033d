/*
 * Hands the command line to daemonMain, whose result becomes the exit status.
 */
#include "spine.h"

int main(int argc, char** argv) {
    return daemonMain(argc, argv);
}

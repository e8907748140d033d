/*
 * Hands the process arguments to hookMain and exits with its status.
 */
#include "hooks.h"

int main(int argc, char** argv) {
    return hookMain(argc, argv);
}

// linkseal: terminates TLS in front of tlusbd's plain TCP port.
#include "front/linkseal_main.h"

int main(int argc, char** argv) {
    return linksealMain(argc, argv);
}

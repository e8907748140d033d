// linkseal-route: installs or removes the policy routing of linkseal's transparent mode.
#include "route/route_main.h"

int main(int argc, char** argv) {
    return routeMain(argc, argv);
}

// linkseal-route add|del: the policy rule and route of the front-end's transparent mode.
#pragma once

// Returns 0 on success, 1 on any failure (after printing it), 2 on a usage error.
int routeMain(int argc, char** argv);

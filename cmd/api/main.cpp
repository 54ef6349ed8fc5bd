// api: the older, API-only member server. Until it is rebuilt on the shared
// platform it only reports its version.
#include <cstdio>

#ifndef MOLVAN_VERSION
#define MOLVAN_VERSION ""
#endif
#ifndef MOLVAN_BUILD_TIME
#define MOLVAN_BUILD_TIME ""
#endif

int main() {
    std::printf("Version:\t%s\nBuild time:\t%s\n", MOLVAN_VERSION, MOLVAN_BUILD_TIME);
    return 0;
}

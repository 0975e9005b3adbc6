// A program that is not the core: the suite shows that no trick with names
// gets it run in the core's place.
#include <cstdio>

int main() {
    std::fputs("foreign program ran\n", stderr);
    return 0;
}

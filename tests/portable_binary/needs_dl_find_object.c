/* Calls _dl_find_object (GLIBC_2.35), as a static libgcc unwinder built on
   glibc 2.35 or later does: the portable-binary check must refuse it. */
#define _GNU_SOURCE
#include <dlfcn.h>

int main(void) {
    struct dl_find_object found;
    return _dl_find_object((void*)&main, &found) == 0 ? 0 : 1;
}

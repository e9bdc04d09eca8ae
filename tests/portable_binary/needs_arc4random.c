/* Calls arc4random (GLIBC_2.36), as static libstdc++'s std::random_device
   does: the portable-binary check must refuse it. */
#include <stdlib.h>

int main(void) {
    return (int)(arc4random() & 1u);
}

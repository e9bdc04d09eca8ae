/* Converts _Float16 to long double (128 bits on 64-bit ARM), which
 * libgcc_s.so.1 offers there only from GCC 11 on (__extendhftf2, GCC_11.0):
 * the portable-binary check must refuse it. */
#include <stdio.h>

int main(int argc, char** argv) {
    (void)argv;
    volatile _Float16 half = (_Float16)argc;
    const long double wide = half;
    printf("%Lf\n", wide);
    return 0;
}

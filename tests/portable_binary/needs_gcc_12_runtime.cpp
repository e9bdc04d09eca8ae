// Converts to and from _Float16, which libgcc_s.so.1 offers only from GCC 12
// on (GCC_12.0.0): the portable-binary check must refuse it.
#include <cstdio>

int main(int argc, char**) {
    volatile float value = static_cast<float>(argc);
    const _Float16 half = value;
    std::printf("%f\n", static_cast<double>(static_cast<float>(half)));
    return 0;
}

// Links the shared C++ library: the portable-binary check must refuse it.
#include <string>

int main(int argc, char**) {
    const std::string text(static_cast<std::string::size_type>(argc), 'x');
    return text.size() == 1 ? 0 : 1;
}

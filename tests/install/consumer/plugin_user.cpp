// Calls into the shared library that carries the routines; prints what it
// gives.
#include <cstddef>
#include <cstdio>

extern "C" double plugin_expand(std::size_t* line_length);

int main() {
    std::size_t length = 0;
    const double sum = plugin_expand(&length);
    std::printf("sum %g, line of %zu characters\n", sum, length);
    return 0;
}

// A shared library of a user's own that carries the routines and the unit
// I/O layer inside it, linked from their static libraries.
#include <cstdint>
#include <string>
#include <string_view>

#include <quelbrandt/egrid.hpp>
#include <quelbrandt/unitio.hpp>

/// Expands a 5 x 3 field whose compact values are 1 to 9, in storage
/// obtained through the unit I/O layer; returns the sum of the full field
/// and the length of the console line it got.
extern "C" double plugin_expand(std::size_t* line_length) {
    unitio::Context& io = unitio::process_context();
    auto* compact = static_cast<float*>(io.obtain_storage(9, sizeof(float)));
    auto* full = static_cast<float*>(io.obtain_storage(15, sizeof(float)));
    for (int k = 0; k < 9; ++k) compact[k] = static_cast<float>(k + 1);
    std::string kept;
    auto console = [&](std::string_view line) { kept = line; };
    egrid::FILLV(compact, full, 1, 5, 3, console);
    *line_length = kept.size();
    double sum = 0;
    for (int k = 0; k < 15; ++k) sum += full[k];
    return sum;
}

// Runs one E-grid routine of the C++ library on a field read from a file and
// writes what it gave, for the Python package's tests to compare with the
// package's results byte for byte. Floats are in the host's byte order.
//
//   routine_cases fillv MODE IM JM IN OUT   OUT: the filled compact field, then the full field
//   routine_cases efill NX NY IN OUT        OUT: the filled field
//   routine_cases minmax NX NY IN OUT       OUT: vmin, vmax
//   routine_cases clip COUNT IN OUT         OUT: the clipped field
//   routine_cases coefi|coefj IM JM I J IN OUT   OUT: a, b, c, d
//
// The console lines go to standard output, each followed by a line feed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quelbrandt/egrid.hpp"

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: routine_cases fillv MODE IM JM IN OUT | efill NX NY IN OUT | minmax NX NY IN OUT |"
                 " clip COUNT IN OUT | coefi|coefj IM JM I J IN OUT\n";
    std::exit(2);
}

std::int32_t number(const char* text) { return static_cast<std::int32_t>(std::strtol(text, nullptr, 10)); }

std::vector<float> read_floats(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) std::exit(1);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values((bytes.size() + sizeof(float) - 1) / sizeof(float));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(values.data()));
    return values;
}

void write_floats(const char* path, const std::vector<const std::vector<float>*>& parts) {
    std::ofstream out(path, std::ios::binary);
    for (const auto* part : parts) {
        out.write(reinterpret_cast<const char*>(part->data()), static_cast<std::streamsize>(part->size() * 4));
    }
    if (!out) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string_view routine = argv[1];
    auto console = [](std::string_view line) { std::cout << line << '\n'; };
    if (routine == "fillv" && argc == 7) {
        const std::int32_t mode = number(argv[2]), im = number(argv[3]), jm = number(argv[4]);
        std::vector<float> compact = read_floats(argv[5]);
        std::vector<float> full(static_cast<std::size_t>(im) * static_cast<std::size_t>(jm));
        egrid::FILLV(compact.data(), full.data(), mode, im, jm, console);
        write_floats(argv[6], {&compact, &full});
    } else if ((routine == "efill" || routine == "minmax") && argc == 6) {
        const std::int32_t nx = number(argv[2]), ny = number(argv[3]);
        std::vector<float> field = read_floats(argv[4]);
        if (routine == "efill") {
            egrid::EFILL(field.data(), nx, ny, console);
            write_floats(argv[5], {&field});
        } else {
            std::vector<float> result(2);
            egrid::MINMAX(field.data(), nx, ny, result[0], result[1]);
            write_floats(argv[5], {&result});
        }
    } else if (routine == "clip" && argc == 5) {
        std::vector<float> field = read_floats(argv[3]);
        egrid::clip_negative(field.data(), std::strtoll(argv[2], nullptr, 10));
        write_floats(argv[4], {&field});
    } else if ((routine == "coefi" || routine == "coefj") && argc == 8) {
        const std::int32_t im = number(argv[2]), jm = number(argv[3]), i = number(argv[4]), j = number(argv[5]);
        const std::vector<float> field = read_floats(argv[6]);
        std::vector<float> result(4);
        if (routine == "coefi") {
            egrid::COEFI(field.data(), im, jm, i, j, result[0], result[1], result[2], result[3]);
        } else {
            egrid::COEFJ(field.data(), im, jm, i, j, result[0], result[1], result[2], result[3]);
        }
        write_floats(argv[7], {&result});
    } else {
        usage();
    }
    return 0;
}

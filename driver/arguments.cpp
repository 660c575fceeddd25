// The command line of quelbrandt: the job reads none. A lone --help or
// --version answers without touching any file; any other arguments are
// ignored, so that a script may pass its usual words to every step.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver.hpp"

namespace driver {

namespace {

constexpr std::string_view kHelp =
    "usage: quelbrandt [--help | --version]\n"
    "\n"
    "Expands terrain heights on the H points of an Arakawa E-grid onto the full\n"
    "E-grid. The job reads no arguments: any other than a lone --help or\n"
    "--version are ignored. One run, in the working directory:\n"
    "  reads   vurtopo.dat   its first record: the heights on 101 x 159 H points\n"
    "                        (compact storage), then a second field of that shape\n"
    "  fills   every height of 999999.0 with the mean of the others, when the\n"
    "          largest height is 999999.0\n"
    "  writes  fort.92       one record: the full field of 201 x 159 points, each\n"
    "                        negative value set to zero (127844 bytes)\n"
    "and prints its grid sizes on standard output.\n"
    "\n"
    "Environment:\n"
    "  FOR092       the file to write in place of fort.92, taken as it stands\n"
    "  LANG=japan   failure reports in Japanese (EUC-JP)\n"
    "\n"
    "Exit status:\n"
    "  0     normal run: the output file is complete\n"
    "  127   failure: a report on standard error says what went wrong\n"
    "\n"
    "The manual page quelbrandt(1) gives the file layouts and the failure reports.\n";

constexpr std::string_view kVersion = "quelbrandt " QUELBRANDT_VERSION "\n";

// The answer on standard output, through its stream; a failure to write it
// is said in one line on standard error, status 127.
int answer(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "quelbrandt: standard output: %s\n", std::strerror(errno));
    return 127;
}

}  // namespace

std::optional<int> answer_arguments(int argc, const char* const* argv) {
    if (argc != 2) return std::nullopt;
    const std::string_view only = argv[1];
    if (only == "--help") return answer(kHelp);
    if (only == "--version") return answer(kVersion);
    return std::nullopt;
}

}  // namespace driver

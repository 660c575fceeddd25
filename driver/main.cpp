// Process entry of quelbrandt: answers a lone --help or --version, else runs
// the refinement driver, whatever the arguments, then the normal end.
#include "driver.hpp"
#include "quelbrandt/unitio.hpp"

int main(int argc, char** argv) {
    if (const auto status = driver::answer_arguments(argc, argv)) return *status;
    driver::quelbrandt_prog();
    unitio::normal_end();
}

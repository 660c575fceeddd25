// Process entry of quelbrandt: runs the refinement driver, then the normal end.
#include "driver.hpp"
#include "unitio.hpp"

int main() {
    driver::quelbrandt_prog();
    unitio::normal_end();
}

// Prints the unit I/O layer's table of failure codes, one a line: the
// number, a tab, the English text; for the checks of the documents that
// quote them.
#include <iostream>

#include "quelbrandt/unitio.hpp"

int main() {
    for (const unitio::FailureCode& code : unitio::failure_codes())
        std::cout << code.number << '\t' << code.english << '\n';
    return std::cout ? 0 : 1;
}

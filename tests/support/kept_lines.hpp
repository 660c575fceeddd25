// Test support: a console of the E-grid routines that keeps every line it is
// given, with its fixed place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quelbrandt/egrid.hpp"

namespace testsupport {

class KeptLines final : public egrid::Console {
public:
    void write_line(std::string_view line, const egrid::Place& from) override {
        lines.emplace_back(line);
        places.push_back(std::string(from.source) + ":" + std::to_string(from.line));
    }
    std::vector<std::string> lines;
    std::vector<std::string> places;  // "FILLV:73"
};

}  // namespace testsupport

// Test support for the unit I/O layer's record files: a fixture of a scratch
// directory and a context of the test's own, whose FORnnn lead into that
// directory, with whole statements of byte items; the place those statements
// name, and payloads whose bytes differ from their neighbours'.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "test_context.hpp"

namespace unitio_test {

/// The place that the statements of the record-file tests name, as their
/// reports print it.
inline constexpr unitio::Place kHere{"records_test", 1};

/// `n` bytes that follow no record's framing, shifted by `seed`.
inline std::string bytes_counting(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 7 + seed) & 0xFF);
    return s;
}

// Each test talks to the layer through a context of its own: unit numbers
// and files are its own, and FORnnn comes from the context's table.
class UnitFileTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir;
    TestContext context;

    // Points FORnnn of `unit` at a file of the scratch directory.
    std::string route(std::int32_t unit, const std::string& name) { return route(context, unit, name); }

    std::string route(TestContext& to, std::int32_t unit, const std::string& name) {
        char var[16];
        std::snprintf(var, sizeof var, "FOR%03d", unit);
        const std::string path = dir.file(name);
        to.environment[var] = path;
        return path;
    }

    static void write_record(unitio::Context& on, std::int32_t unit, const std::vector<std::string>& items) {
        on.begin_write(unit, kHere);
        for (const auto& item : items) on.write_item(item.data(), static_cast<std::int32_t>(item.size()), 1);
        on.end_write();
    }
    void write_record(std::int32_t unit, const std::vector<std::string>& items) { write_record(*context, unit, items); }

    std::vector<std::string> read_record(std::int32_t unit, const std::vector<std::size_t>& sizes) {
        std::vector<std::string> items;
        context->begin_read(unit, kHere);
        for (std::size_t n : sizes) {
            std::string item(n, '?');
            context->read_item(item.data(), static_cast<std::int32_t>(n), 1);
            items.push_back(item);
        }
        context->end_read();
        return items;
    }
};

}  // namespace unitio_test

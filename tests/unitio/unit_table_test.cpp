// The unit table: the standard units, the list of connected units, and the
// files that assign names for units' connections.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "context_state.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "test_context.hpp"
#include "unit_file_test.hpp"

namespace {

using testsupport::read_file;
using testsupport::record;
using unitio_test::kHere;
using unitio_test::TestContext;

class UnitTableTest : public unitio_test::UnitFileTest {};

TEST_F(UnitTableTest, CloseAndRewindOfAnUnconnectedUnitDoNothing) {
    context->rewind(7, kHere);
    context->close(7, kHere);
    EXPECT_EQ(unitio::detail::state_for_tests(*context).units.find(7), nullptr);
}

TEST(UnitList, HoldsTheStandardUnitsNewestFirst) {
    TestContext context;
    std::vector<std::int32_t> numbers;
    std::vector<std::string> names;
    context->rewind(7, kHere);  // the first statement makes the list
    for (auto* u = unitio::detail::state_for_tests(*context).units.head(); u != nullptr; u = u->next) {
        if (!u->standard) continue;
        numbers.push_back(u->number);
        names.push_back(u->name);
    }
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{0, 6, 5, -6, -5}));
    EXPECT_EQ(names, (std::vector<std::string>{"stderr ", "stdout ", "stdin ", "stdout ", "stdin "}));
}

// ---- Files named by assign -------------------------------------------------

// An assigned name is taken exactly as it stands, in place of FORnnn, for
// writing and for reading; its connections report as implicit ones do.
TEST_F(UnitTableTest, AssignedFileIsConnectedByItsFirstStatement) {
    const testsupport::WorkingDirectory here(dir.path());  // where a trimmed or FORnnn name would land
    context.environment["FOR092"] = dir.file("from-the-environment");
    context->assign(92, " blank and all ", kHere);
    write_record(92, {"written"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(dir.file(" blank and all ")), record("written"));
    EXPECT_FALSE(testsupport::file_exists(dir.file("from-the-environment")));

    context->assign(1, " blank and all ", kHere);
    EXPECT_EQ(read_record(1, {7}), std::vector<std::string>{"written"});
    context->close(1, kHere);

    // A new name takes the place of the earlier one at the next connection.
    context->assign(92, "second", kHere);
    write_record(92, {"again"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(dir.file("second")), record("again"));
    EXPECT_EQ(read_file(dir.file(" blank and all ")), record("written"));
}

}  // namespace

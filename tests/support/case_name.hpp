// Test support: parametrised cases named after what they check.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

/// Names the cases of a parametrised test after their `name` member.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace testsupport

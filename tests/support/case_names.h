// Names for the cases of parameterised tests, made from the description each
// case carries: INSTANTIATE_TEST_SUITE_P(Cases, T, Values(...),
// test_support::named_by(&Case::what)). Letters and digits are kept, every
// other run of characters becomes one '_', and the case's index follows, so
// that two cases with one description still differ.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace test_support {

inline std::string case_name(const std::string& description, size_t index) {
    std::string name;
    bool gap = false;
    for (unsigned char c : description) {
        if (std::isalnum(c)) {
            if (gap && !name.empty()) name += '_';
            name += char(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    if (name.empty()) name = "case";
    return name + "_" + std::to_string(index);
}

template <typename Case, typename Text>
auto named_by(Text Case::*description) {
    return [description](const ::testing::TestParamInfo<Case>& info) {
        return case_name(std::string(info.param.*description), info.index);
    };
}

}  // namespace test_support

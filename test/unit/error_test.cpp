// SQLSTATE packing and the source locations carried by adapter errors.
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace ostrel {
namespace {

// Each code must survive packing and unpacking unchanged, and the exact packed values pin the
// order: the first character sits in the lowest six bits.
TEST(Sqlstate, PacksSixBitsPerCharacterFirstCharacterLowest) {
    // Values as the server's MAKE_SQLSTATE computes them.
    struct Case {
        int32_t packed;
        const char* code;
    };
    const Case cases[] = {
        {make_sqlstate("00000"), "00000"},
        {make_sqlstate("01000"), "01000"},
        {make_sqlstate("HV00A"), "HV00A"},
        {make_sqlstate("XX000"), "XX000"},
    };
    for (const auto& c : cases) EXPECT_EQ(unpack_sqlstate(c.packed), c.code);
    // Every character minus '0' is zero here, so all five six-bit fields are empty.
    EXPECT_EQ(make_sqlstate("00000"), 0);
    // 'X' - '0' = 40 in the two lowest characters, the rest '0'.
    EXPECT_EQ(make_sqlstate("XX000"), 40 | (40 << 6));
    EXPECT_EQ(sqlstate::kInternalError, make_sqlstate("XX000"));
}

TEST(SourceLocation, NamesTheCallerAndTheFileWithoutDirectories) {
    // __LINE__ + 1 is the next line, where the error is built, so the location must be taken at
    // construction.
    const int line = __LINE__ + 1;
    const AdapterError error(sqlstate::kFdwError, "boom", std::nullopt);
    EXPECT_STREQ(error.location().file(), "error_test.cpp");
    EXPECT_EQ(error.location().line, line);
    // GoogleTest runs each TEST body in a member function named TestBody, so that is the caller
    // captured here.
    EXPECT_STREQ(error.location().function, "TestBody");
}

TEST(Ensure, RaisesAnInternalFailureWithTheMessageOnlyWhenTheConditionFails) {
    EXPECT_NO_THROW(ensure(true, "never"));
    try {
        ensure(false, "the state pointer must not be null");
        // This is reached only if ensure returned instead of throwing.
        FAIL() << "ensure(false) returned";
    } catch (const InternalFailure& failure) {
        EXPECT_STREQ(failure.what(), "the state pointer must not be null");
        // The file is this test's, so the location is the caller of ensure, not ensure's own
        // source.
        EXPECT_STREQ(failure.location().file(), "error_test.cpp");
    }
}

}  // namespace
}  // namespace ostrel

/*
 * Checks Environment as a fixed map of names to values, filled either by the caller or from the
 * process. An empty value stays distinct from a missing name, and later changes to the process do
 * not reach a snapshot already taken.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Environment.hpp"

namespace plovtern {
namespace {

TEST(EnvironmentTest, InjectedValuesAreLookedUpByName) {
    const Environment environment({{"HOME", "/home/pet"}, {"EMPTY", ""}});
    EXPECT_EQ(environment.value("HOME"), "/home/pet");
    EXPECT_EQ(environment.value("EMPTY"), "");
    EXPECT_EQ(environment.value("MISSING"), std::nullopt);
    EXPECT_EQ(environment.values().size(), 2u);
    EXPECT_EQ(Environment().values().size(), 0u);
}

TEST(EnvironmentTest, ProcessIsASnapshotOfEnviron) {
    ASSERT_EQ(::setenv("PLOVTERN_ENVIRONMENT_TEST", "a=b=c", 1), 0);
    const Environment snapshot = Environment::process();
    // Changed and then removed after the snapshot, so a lookup that went back to the live
    // environment would give "changed" or nothing instead of "a=b=c".
    ASSERT_EQ(::setenv("PLOVTERN_ENVIRONMENT_TEST", "changed", 1), 0);
    ::unsetenv("PLOVTERN_ENVIRONMENT_TEST");

    // Only the first "=" separates name from value.
    EXPECT_EQ(snapshot.value("PLOVTERN_ENVIRONMENT_TEST"), "a=b=c");
    EXPECT_EQ(Environment::process().value("PLOVTERN_ENVIRONMENT_TEST"), std::nullopt);
}

}  // namespace
}  // namespace plovtern

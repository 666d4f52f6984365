/*
 * Checks how the provider reads the access token from the process environment, by changing the
 * variable between calls and asking a fresh provider each time. The variable is shared by the
 * whole process, so the test removes it first and last.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/async/Async.hpp"

using namespace plovtern;

namespace {

std::optional<std::string> environmentToken(DesktopPersistenceScope scope = DesktopPersistenceScope::development) {
    // The provider's task makes progress inside runUntilIdle(), so the handle is read after that
    // call and not before.
    async::ManualExecutor executor;
    auto provider = DesktopAPIClient::environmentAccessTokenProvider(scope);
    auto handle = async::spawn(executor, provider());
    executor.runUntilIdle();
    return handle.result();
}

}  // namespace

TEST(DesktopAPIClientDefaults, TheEnvironmentTokenIsReadOnEveryCallAndTrimmed) {
    ::unsetenv("YARRIN_DESKTOP_ACCESS_TOKEN");
    EXPECT_EQ(environmentToken(), std::nullopt);
    ::setenv("YARRIN_DESKTOP_ACCESS_TOKEN", " \n token-1\t\n", 1);
    EXPECT_EQ(environmentToken(), "token-1");
    EXPECT_EQ(environmentToken(DesktopPersistenceScope::production), std::nullopt)
        << "a production client never takes its token from the environment";
    ::setenv("YARRIN_DESKTOP_ACCESS_TOKEN", "  ", 1);
    EXPECT_EQ(environmentToken(), "") << "a blank token is an empty token, which sends no header";
    ::unsetenv("YARRIN_DESKTOP_ACCESS_TOKEN");
}

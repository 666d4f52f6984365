// The one reading of ids out of desktop API paths, which the cloud client and the control panel bridge share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/DesktopAPIPathIds.hpp"

using namespace plovtern;

namespace {

// The cut comes at whichever of ? and # appears first, since each may also occur behind the other:
// p1#a?b and p1?next=/x#y both leave p1. A path that begins with ? leaves the empty string, not a
// failure.
TEST(DesktopAPIPathIds, TheQueryAndTheFragmentAreCutOffBeforeAnythingIsRead) {
    struct Case {
        const char* path;
        const char* bare;
    };
    const std::vector<Case> cases = {
        {"/api/v1/desktop/pets/p1", "/api/v1/desktop/pets/p1"},
        {"/api/v1/desktop/pets/p1?force=1", "/api/v1/desktop/pets/p1"},
        {"/api/v1/desktop/pets/p1#top", "/api/v1/desktop/pets/p1"},
        {"/api/v1/desktop/pets/p1#a?b", "/api/v1/desktop/pets/p1"},
        {"/api/v1/desktop/pets/p1?next=/x#y", "/api/v1/desktop/pets/p1"},
        {"?only", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopAPIPathWithoutQuery(c.path), c.bare) << c.path;
    }
}

// The query goes first, so the slash in t1?next=/x does not count as a second segment. An escaped
// slash is refused in either letter case, because t%2F1 would decode to an id that spans two
// segments. An empty id, a broken escape and bytes that are not UTF-8, such as %FF, give no id
// either.
TEST(DesktopAPIPathIds, AnIdIsOneDecodedSegmentBetweenThePrefixAndTheTail) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* tail;
        std::optional<std::string> id;
    };
    const char* const tasks = "/api/v1/desktop/generation-tasks/";
    const std::vector<Case> cases = {
        {"/api/v1/desktop/generation-tasks/t1", tasks, "", "t1"},
        {"/api/v1/desktop/generation-tasks/t%201?force=1", tasks, "", "t 1"},
        {"/api/v1/desktop/generation-tasks/t1#frag", tasks, "", "t1"},
        {"/api/v1/desktop/generation-tasks/t1?next=/x", tasks, "", "t1"},
        {"/api/v1/desktop/generation-tasks/t1/cancel", tasks, "/cancel", "t1"},
        {"/api/v1/desktop/generation-tasks/t1/cancel?x=1", tasks, "/cancel", "t1"},
        {"/api/v1/desktop/generation-tasks/t%2F1", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/t%2f1", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/t1/x", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/?id=t1", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/%zz", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/%FF", tasks, "", std::nullopt},
        {"/api/v1/desktop/generation-tasks/t1%", tasks, "", std::nullopt},
        {"/api/v1/desktop/pets/t1", tasks, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopAPIPathId(c.path, c.prefix, c.tail), c.id) << c.path << " / " << c.tail;
    }
}

// The suffix is passed without its slash and has to match what the path holds: p1/config gives no
// id when no suffix is asked for, and p1 gives none when config is. In pets/config nothing is left
// between the prefix and the suffix, so config is not taken for a pet id.
TEST(DesktopAPIPathIds, APetIdIsReadFromThePetPathWithOrWithoutASuffix) {
    struct Case {
        const char* path;
        const char* suffix;
        std::optional<std::string> petId;
    };
    const std::vector<Case> cases = {
        {"/api/v1/desktop/pets/p1", "", "p1"},
        {"/api/v1/desktop/pets/p1?force=1", "", "p1"},
        {"/api/v1/desktop/pets/p1#x", "", "p1"},
        {"/api/v1/desktop/pets/a%20b", "", "a b"},
        {"/api/v1/desktop/pets/p1/config", "config", "p1"},
        {"/api/v1/desktop/pets/p1/config?fresh=1", "config", "p1"},
        {"/api/v1/desktop/pets/a%2Fb", "", std::nullopt},
        {"/api/v1/desktop/pets/a%2Fb/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p1/", "", std::nullopt},
        {"/api/v1/desktop/pets/", "", std::nullopt},
        {"/api/v1/desktop/pets/p1/config", "", std::nullopt},
        {"/api/v1/desktop/pets/p1", "config", std::nullopt},
        {"/api/v1/desktop/pets/config", "config", std::nullopt},
        {"/api/v1/desktop/petsp1", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopAPIPathPetId(c.path, c.suffix), c.petId) << c.path << " / " << c.suffix;
    }
}

TEST(DesktopAPIPathIds, PercentDecodingOfOneSegment) {
    // The two escapes form one character, so whether the bytes are valid UTF-8 can be judged only
    // on the decoded whole.
    EXPECT_EQ(percentDecodedPathSegment("caf%C3%A9"), "café");
    EXPECT_EQ(percentDecodedPathSegment("wave%2Fhigh"), "wave/high");  // the caller decides about slashes
    // An empty segment decodes without complaint here; it is desktopAPIPathId that refuses an
    // empty id.
    EXPECT_EQ(percentDecodedPathSegment(""), "");
    // The first two are cut short, the next two hold a digit that is not hexadecimal, and the last
    // two decode to bytes that are not complete UTF-8: %C3 opens a two-byte character that never
    // ends.
    for (const char* malformed : {"%", "%2", "%zz", "a%g0", "%FF", "%C3"}) {
        EXPECT_EQ(percentDecodedPathSegment(malformed), std::nullopt) << malformed;
    }
}

}  // namespace

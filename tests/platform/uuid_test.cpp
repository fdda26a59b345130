/*
 * Generates a thousand identifiers and requires each to be 36 lower-case characters in version-4
 * layout, variant digit 8 to b, never repeated.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Uuid, VersionFourLowerCaseAndUnique)
{
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = platform::NewUuid();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

/*
 * Checks NormalizeBackslashes against one table twice, once with backslash as separator and once
 * with slash. Each input and expectation is written with backslashes and rewritten to the
 * separator under test. For slash a case may give its own expectation, since a leading run then
 * shrinks to a single root "/": for example \\\server\a.zip keeps two leading backslashes with
 * backslash but becomes /server/a.zip with slash.
 */
#include "ziplist/normalize.h"

#include <gtest/gtest.h>

namespace {
struct Case
{
    const char *input;
    const char *expected; // written with backslashes
    // Where "/" differs: a leading run is the root, one "/"; empty when the same.
    const char *expectedWithSlash = "";
};

const Case cases[] = {
    {R"(C:\\Out\joined.zip)", R"(C:\Out\joined.zip)"},  // doubled after the colon
    {R"(\\server\share\\a.zip)", R"(\\server\share\a.zip)", "/server/share/a.zip"},
    {R"(\\\server\a.zip)", R"(\\server\a.zip)", "/server/a.zip"}, // three leading
    {R"(\\\\\server)", R"(\\server)", "/server"},
    {R"(C:\a\\\b)", R"(C:\a\\b)"},                        // one pass: three become two
    {R"(C:\a\\\\b)", R"(C:\a\\b)"},
    {R"(\)", R"(\\)", "/"},                                // a lone backslash doubles
    {R"(\\\)", R"(\\)", "/"},
    {"", ""},
    {"a.zip", "a.zip"},
    {R"(\a)", R"(\\a)", "/a"},
    {R"(\tmp\\x\a.zip)", R"(\\tmp\x\a.zip)", "/tmp/x/a.zip"},
};

class NormalizeBackslashesTest : public ::testing::TestWithParam<QChar>
{
};
} // namespace

TEST_P(NormalizeBackslashesTest, Table)
{
    const QChar sep = GetParam();
    for (const Case &c : cases) {
        const QString input = QString(c.input).replace('\\', sep);
        const QString expected = sep == '/' && *c.expectedWithSlash
                                     ? QString(c.expectedWithSlash)
                                     : QString(c.expected).replace('\\', sep);
        SCOPED_TRACE(input.toStdString());
        EXPECT_EQ(NormalizeBackslashes(input, sep), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(EitherSeparator, NormalizeBackslashesTest,
                         ::testing::Values(QChar('\\'), QChar('/')),
                         [](const ::testing::TestParamInfo<QChar> &info) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so the two separators are named by words.
                             return info.param == '/' ? "Slash" : "Backslash";
                         });

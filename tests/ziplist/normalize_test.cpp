#include "ziplist/normalize.h"

#include <gtest/gtest.h>

namespace {
struct Case
{
    const char *input;
    const char *expected; // written with backslashes
};

const Case cases[] = {
    {R"(C:\\Out\joined.zip)", R"(C:\Out\joined.zip)"},  // doubled after the colon
    {R"(\\server\share\\a.zip)", R"(\\server\share\a.zip)"}, // network prefix kept
    {R"(\\\server\a.zip)", R"(\\server\a.zip)"},          // three leading become two
    {R"(\\\\\server)", R"(\\server)"},
    {R"(C:\a\\\b)", R"(C:\a\\b)"},                        // one pass: three become two
    {R"(C:\a\\\\b)", R"(C:\a\\b)"},
    {R"(\)", R"(\\)"},                                     // a lone separator doubles
    {R"(\\\)", R"(\\)"},
    {"", ""},
    {"a.zip", "a.zip"},
    {R"(\a)", R"(\\a)"},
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
        const QString expected = QString(c.expected).replace('\\', sep);
        SCOPED_TRACE(input.toStdString());
        EXPECT_EQ(NormalizeBackslashes(input, sep), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(EitherSeparator, NormalizeBackslashesTest,
                         ::testing::Values(QChar('\\'), QChar('/')),
                         [](const ::testing::TestParamInfo<QChar> &info) {
                             return info.param == '/' ? "Slash" : "Backslash";
                         });

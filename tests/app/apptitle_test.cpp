#include "app/apptitle.h"

#include <gtest/gtest.h>

TEST(SetApplicationTitle, CutsTheLastWordAndMoreWhileOver40)
{
    struct Case
    {
        QString product, expected;
    } cases[] = {
        // 41 characters: the last word goes, and the result is 36 characters.
        {"Verdanix Tolmarin Archive Joining Tool Xy", "Verdanix Tolmarin Archive Joining Tool"},
        // Still over 40 after the first cut: words keep going until it fits.
        {"Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota", "Alpha Beta Gamma Delta Epsilon Zeta Eta"},
        // 30 characters: already short, still loses its last word.
        {"Tolmarin Zip Joiner Deluxe 2.0", "Tolmarin Zip Joiner Deluxe"},
        {"Tolmarin", "Tolmarin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product.toStdString());
        const QString title = SetApplicationTitle(c.product);
        EXPECT_EQ(title, c.expected);
        EXPECT_LE(title.size(), 40);
    }
}

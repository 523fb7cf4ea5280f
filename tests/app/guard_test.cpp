/*
 * Tests Guard, which runs the numbered steps and tests of one place and turns any exception into
 * an error dialog before going on. They check the exact report text, that later steps still run
 * after a failure, that a test which throws counts as true, and that passing calls show nothing.
 */
#include "app/locations.h"
#include "appcore/guard.h"
#include "join/joinrun.h"
#include "scripteddialogs.h"

#include <gtest/gtest.h>

TEST(ErrorReport, FailureAtStartupStep132ReadsExactly)
{
    ScriptedDialogs dialogs;
    Guard g(dialogs, Location::FormLoad);
    // One error dialog: the message, CRLF, the place and line, two CRs, then a contact line.
    g.step(132, [] { throw Failure("Invalid procedure call or argument"); });
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].kind, "error");
    EXPECT_EQ(dialogs.shown[0].text,
              "Invalid procedure call or argument\r\n"
              "in Quorvex2021/08/31.Form1.Form_Load at line 132\r\r"
              "Please email screenshot of this message to support@verdanix.example");
}

TEST(Guard, GoesOnAfterAFailingStepAndAFailingTestTakesItsThenBranch)
{
    ScriptedDialogs dialogs;
    Guard g(dialogs, Location::StartJoining);
    QStringList ran;
    g.step(100, [&] {
        ran << "100";
        // A std::runtime_error is caught as well; its message opens the report.
        throw std::runtime_error("first");
    });
    g.step(102, [&] { ran << "102"; });
    // A test that throws yields true, so the caller takes its then branch.
    const bool branch = g.test(104, [&]() -> bool { throw Failure("test broke"); });
    g.step(106, [&] { ran << "106"; });
    EXPECT_EQ(ran, QStringList({"100", "102", "106"}));
    EXPECT_TRUE(branch);
    // One dialog per failure, in the order they happened.
    ASSERT_EQ(dialogs.shown.size(), 2);
    EXPECT_TRUE(dialogs.shown[0].text.startsWith("first\r\nin Quorvex2021/08/31.Form1."
                                                 "PushButton2_Click at line 100\r\r"));
    EXPECT_TRUE(dialogs.shown[1].text.contains("at line 104"));
}

TEST(Guard, PassingStepsShowNothingAndTestsKeepTheirAnswer)
{
    ScriptedDialogs dialogs;
    Guard g(dialogs, Location::ClearList);
    // A test that passes returns its lambda's own answer.
    EXPECT_FALSE(g.test(100, [] { return false; }));
    EXPECT_TRUE(g.test(102, [] { return true; }));
    g.step(104, [] {});
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

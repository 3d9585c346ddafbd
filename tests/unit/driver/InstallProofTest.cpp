#include "driver/InstallProof.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

TEST(AnswerInChild, TheChildsTextComesBackAndItsDeathIsAFailure)
{
    std::string answer;
    ASSERT_TRUE(answerInChild([] { return std::string("PROVEN\nwith\0bytes", 16); }, answer));
    EXPECT_EQ(answer, std::string("PROVEN\nwith\0bytes", 16));
    // an empty answer is still an answer
    ASSERT_TRUE(answerInChild([] { return std::string(); }, answer));
    EXPECT_EQ(answer, "");
    // what the database library does on a full disk: the child dies, the caller goes on
    EXPECT_FALSE(answerInChild(
        [] {
            std::raise(SIGBUS);
            return std::string("never");
        },
        answer));
    // (a sanitizer run-time catches the signal itself and ends the child otherwise)
    EXPECT_TRUE(answer == "Bus error" || answer == "no answer" || answer == "Aborted") << answer;
    EXPECT_FALSE(answerInChild([]() -> std::string { std::_Exit(3); }, answer));
    EXPECT_EQ(answer, "no answer");
}

TEST(VerifyLine, OnlyAChangedOrMissingFileOfThePackageIsDamage)
{
    const struct {
        const char *line;
        bool damage;
    } cases[] = {
        {"missing     /opt/rt/alpha", true},
        {"S.5....T.    /opt/rt/alpha", true},
        {"..5......    /usr/bin/alpha", true},
        {"S........    /usr/lib/alpha.so", true},
        // configuration and %ghost files are judged as rpm documents them
        {"missing   c /etc/alpha.conf", false},
        {"S.5....T.  c /etc/alpha.conf", false},
        {"S.5....T.  g /var/log/alpha.log", false},
        // other attributes are no damage of the content
        {".M.......    /opt/rt/alpha", false},
        {".......T.    /opt/rt/alpha", false},
        {"......G..    /opt/rt/alpha", false},
        // what is no file's result
        {"error: package alpha is not installed", false},
        {"Unsatisfied dependencies for alpha-2.0-1.noarch:", false},
        {"", false},
        {"S.5....T.", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(verifyLineShowsDamage(c.line), c.damage) << c.line;
}

}  // namespace

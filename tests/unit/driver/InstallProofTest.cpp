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

}  // namespace

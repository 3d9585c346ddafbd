#include "package/RichDependency.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tree in a prefix form: or(a, and(b >= 0:2, c)).
std::string describe(const RichDependency &tree, const RichDependency::Node &node)
{
    // Indexed by node.op, so the order must follow the operator values of RichDependency. Leaves
    // return before the table is used, so the empty entry is not printed.
    static const char *const names[] = {"", "and", "or", "if", "unless", "with", "without"};
    if (node.op == RichDependency::LEAF)
        return node.leaf.toString();
    std::string text = std::string(names[node.op]) + "(";
    // Operands are looked up through the tree, which is why the whole tree is handed down the
    // recursion. An else branch is simply a third operand: "(a if b else c)" gives "if(a, b, c)".
    for (std::size_t i = 0; i < node.operands.size(); ++i)
        text += (i ? ", " : "") + describe(tree, tree.node(node.operands[i]));
    return text + ")";
}

// rpm's parser decides the shape; the leaves carry rpm's sense bits and the EVR as parsed.
TEST(RichDependency, ReadByRpmsParser)
{
    struct Row {
        const char *text;
        const char *tree;
    };
    // clang-format off
    const Row rows[] = {
        {"(a or b)",                          "or(a, b)"},
        {"(a or b or c)",                     "or(a, b, c)"},
        {"(a >= 1.0-2 or (b and c < 2:3))",   "or(a >= 0:1.0-2, and(b, c < 2:3))"},
        {"(a if b)",                          "if(a, b)"},
        {"(a if b else c)",                   "if(a, b, c)"},
        {"(a unless b else c)",               "unless(a, b, c)"},
        {"(a with b = 1)",                    "with(a, b = 0:1)"},
        {"(a without b > 1)",                 "without(a, b > 0:1)"},
        {"((a))",                             "a"},
        {"(/usr/bin/sh or busybox)",          "or(/usr/bin/sh, busybox)"},
    };
    // clang-format on
    for (const Row &row : rows) {
        RichDependency tree;
        ASSERT_TRUE(tree.parse(row.text)) << row.text;
        // Leaves print with the epoch filled in: "b = 1" gives "b = 0:1", while the Dependency
        // below keeps "b = 1" as written.
        EXPECT_EQ(describe(tree, tree.root()), row.tree) << row.text;
        // The dependency that carries it prints as rpm's text.
        EXPECT_TRUE(RichDependency::isRich(Dependency(row.text)));
        EXPECT_EQ(Dependency(row.text).toString(), row.text);
    }
    EXPECT_FALSE(RichDependency::isRich(Dependency("a")));
}

TEST(RichDependency, RejectedTextsAreReportedNotCrashed)
{
    struct Row {
        const char *text;
        const char *record;
    };
    // clang-format off
    const Row rows[] = {
        {"(a or",           "DEBUG: cannot read rich dependency '(a or' (Name required)"},
        {"(a xor b)",       "DEBUG: cannot read rich dependency '(a xor b)' (Unknown rich dependency op 'xor')"},
        {"(a and b or c)",  "DEBUG: cannot read rich dependency '(a and b or c)' (Cannot chain different ops)"},
        {"(a or b) c",      "DEBUG: cannot read rich dependency '(a or b) c' (text after the dependency)"},
        {"a or b",          "DEBUG: cannot read rich dependency 'a or b' (not a rich dependency)"},
        {"()",              nullptr},
        {"(((((a",          nullptr},
    };
    // clang-format on
    for (const Row &row : rows) {
        // A new capture for each row, so the count below covers a single parse.
        LogCapture log;
        RichDependency tree;
        EXPECT_FALSE(tree.parse(row.text)) << row.text;
        EXPECT_TRUE(tree.empty());
        std::vector<std::string> records = log.records();
        ASSERT_EQ(records.size(), 1u) << log.text();
        // Rows without a record pin down that one message is written, but not its wording.
        if (row.record) {
            EXPECT_EQ(records.front(), row.record);
        }
    }
}

TEST(RichDependency, NestingIsBoundedBeforeRpmsParserSeesIt)
{
    // rpm's parser descends once per level on the stack: a text nested deep enough would end
    // the process, in every run, for as long as the repository offers it.
    auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t level = 1; level < depth; ++level)
            text += "(a" + std::to_string(level) + " or ";
        text += "(x or y)";
        return text + std::string(depth - 1, ')');
    };
    const struct {
        std::size_t depth;
        bool parses;
    } rows[] = {
        {1, true}, {RichDependency::MAX_NESTING, true}, {RichDependency::MAX_NESTING + 1, false}, {100000, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.depth);
        const std::string text = nested(row.depth);
        LogCapture log;
        RichDependency tree;
        EXPECT_EQ(tree.parse(text), row.parses) << log.text();
        if (!row.parses) {
            EXPECT_EQ(log.records(),
                      std::vector<std::string>{"DEBUG: cannot read rich dependency '" + text.substr(0, 64) +
                                               "...' (nested deeper than 256 levels)"});
        }
    }
    // Only open parentheses count: a text that closes more than it opens is rpm's to refuse.
    LogCapture log;
    RichDependency tree;
    EXPECT_FALSE(tree.parse("(a or b)))))" + std::string(300, '(')));
}

}  // namespace

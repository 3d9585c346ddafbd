#pragma once

// A rich (boolean) dependency such as "(a or (b >= 2 with c))", as rpm's own parser reads it.
// A Dependency keeps the whole expression as its name (that is how rpm and the primary list
// carry it); this is its tree, for evaluating it against the packages of a system.

#include "package/Dependency.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class RichDependency {
public:
    enum Op : std::uint8_t {
        LEAF,     // an ordinary dependency
        AND,      // every operand
        OR,       // at least one operand
        IF,       // operands (a, b[, c]): b ? a : (c or true)
        UNLESS,   // operands (a, b[, c]): b ? (c or true) : a
        WITH,     // one package meets both operands
        WITHOUT,  // one package meets the first operand and not the second
    };

    struct Node {
        Op op = LEAF;
        Dependency leaf;                      // LEAF only
        std::vector<std::uint32_t> operands;  // indexes into the nodes, in the text's order
    };

    // The name of a dependency that rpm reads as rich (it begins with a parenthesis).
    static bool isRich(const Dependency &dep);

    // The deepest nesting of parentheses read, as deep as the XML of the repository files may
    // nest; a deeper text is refused before rpm's parser sees it.
    static constexpr std::size_t MAX_NESTING = 256;

    // Reads the rpm text of a rich dependency with rpm's parser. False, with a DEBUG record
    // naming the text and rpm's reason, when rpm rejects it or it nests deeper than MAX_NESTING
    // (a requirement that cannot be read is one that nothing meets).
    [[nodiscard]] bool parse(std::string_view text);

    const Node &root() const { return m_vNodes[m_iRoot]; }
    const Node &node(std::uint32_t index) const { return m_vNodes[index]; }
    bool empty() const { return m_vNodes.empty(); }

private:
    friend struct RichParser;  // rpm's parser callback builds the tree

    std::vector<Node> m_vNodes;
    std::uint32_t m_iRoot = 0;
};

#include "package/RichDependency.h"

#include "support/Logger.h"

#include <rpm/rpmds.h>
#include <rpm/rpmtag.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct DsDeleter {
    void operator()(rpmds ds) const noexcept { (void)rpmdsFree(ds); }
};

// Whether the parentheses of text nest deeper than limit. rpm's parser descends once per
// level on the stack, so a text nested deep enough ends the process; names such as
// "perl(Foo)" count as a level too, which only makes the bound a little stricter.
bool nestedDeeperThan(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    for (const char c : text) {
        if (c == '(' && ++depth > limit)
            return true;
        if (c == ')' && depth > 0)
            --depth;
    }
    return false;
}

}  // namespace

// Receives rpm's parse events: a group opens, an operand, an operator, the group closes.
struct RichParser {
    RichDependency &m_dep;
    std::vector<std::uint32_t> m_vOpen;  // the groups open, innermost last
    // Grows together with m_vNodes in add, so one index serves both.
    std::vector<bool> m_vHasOp;          // by node: an operator was seen in the group

    // Returns an index, not a reference, because a later emplace_back may move the nodes.
    std::uint32_t add(RichDependency::Op op)
    {
        m_dep.m_vNodes.emplace_back();
        m_dep.m_vNodes.back().op = op;
        m_vHasOp.push_back(false);
        return static_cast<std::uint32_t>(m_dep.m_vNodes.size() - 1);
    }

    // Adds a finished node to the innermost open group, or makes it the root when none is open. A
    // closing group must be popped first, or it would become its own operand.
    void attach(std::uint32_t index)
    {
        if (m_vOpen.empty())
            m_dep.m_iRoot = index;
        else
            m_dep.m_vNodes[m_vOpen.back()].operands.push_back(index);
    }

    static RichDependency::Op opOf(rpmrichOp op)
    {
        switch (op) {
        case RPMRICHOP_AND:
            return RichDependency::AND;
        case RPMRICHOP_OR:
            return RichDependency::OR;
        case RPMRICHOP_IF:
            return RichDependency::IF;
        case RPMRICHOP_UNLESS:
            return RichDependency::UNLESS;
        case RPMRICHOP_WITH:
            return RichDependency::WITH;
        case RPMRICHOP_WITHOUT:
            return RichDependency::WITHOUT;
        default:
            return RichDependency::LEAF;
        }
    }

    static rpmRC event(void *data, rpmrichParseType type, const char *n, int nl, const char *e, int el,
                       rpmsenseFlags sense, rpmrichOp op, char **)
    {
        auto &self = *static_cast<RichParser *>(data);
        switch (type) {
        case RPMRICH_PARSE_ENTER:
            // AND is a placeholder until an operator arrives. The group is attached only when it
            // closes, since it may yet be replaced by its single operand.
            self.m_vOpen.push_back(self.add(RichDependency::AND));
            break;
        case RPMRICH_PARSE_SIMPLE: {
            const std::uint32_t index = self.add(RichDependency::LEAF);
            Dependency &leaf = self.m_dep.m_vNodes[index].leaf;
            // The length is passed along because the name is a slice of the expression and does
            // not end in a NUL.
            leaf.m_sName = std::string_view(n, static_cast<std::size_t>(nl));
            if (e && el > 0) {
                leaf.m_evr = EVR::parse(std::string(e, static_cast<std::size_t>(el)));
                leaf.m_iFlags = static_cast<std::int32_t>(sense) & SENSE_MASK;
            }
            self.attach(index);
            break;
        }
        case RPMRICH_PARSE_OP:
            // "else" continues an "if" or "unless" with its third operand.
            if (!self.m_vOpen.empty() && op != RPMRICHOP_ELSE) {
                // "(a if b else c)" sets IF once and ends with the operands a, b, c. In "(a and b
                // and c)" the second operator writes the same value again.
                self.m_dep.m_vNodes[self.m_vOpen.back()].op = opOf(op);
                self.m_vHasOp[self.m_vOpen.back()] = true;
            }
            break;
        case RPMRICH_PARSE_LEAVE: {
            if (self.m_vOpen.empty())
                break;
            std::uint32_t index = self.m_vOpen.back();
            self.m_vOpen.pop_back();
            // A group without an operator, "((a))", is its operand.
            const RichDependency::Node &group = self.m_dep.m_vNodes[index];
            // For "((a))" the nodes are outer 0, inner 1 and leaf 2. Closing the inner group hands
            // 2 to the outer one, whose closing makes 2 the root; nodes 0 and 1 stay in the
            // vector, unreferenced.
            if (!self.m_vHasOp[index] && group.operands.size() == 1)
                index = group.operands.front();
            self.attach(index);
            break;
        }
        }
        return RPMRC_OK;
    }
};

bool RichDependency::isRich(const Dependency &dep)
{
    // Looks at the first character only; whether the expression is well formed is left to parse.
    return dep.m_sName.startsWith('(');
}

bool RichDependency::parse(std::string_view text)
{
    m_vNodes.clear();
    m_iRoot = 0;
    if (nestedDeeperThan(text, MAX_NESTING)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cannot read rich dependency '%.*s...' (nested deeper than %zu levels)",
                       static_cast<int>(std::min<std::size_t>(text.size(), 64)), text.data(), MAX_NESTING);
        return false;
    }
    const std::string owned(text);
    // rpm's own test of a rich dependency, on the dependency as rpm would hold it.
    std::unique_ptr<rpmds_s, DsDeleter> ds(rpmdsSingle(RPMTAG_REQUIRENAME, owned.c_str(), "", RPMSENSE_ANY));
    bool ok = ds && rpmdsInit(ds.get()) && rpmdsNext(ds.get()) >= 0 && rpmdsIsRich(ds.get());
    char *reason = nullptr;
    const char *problem = "not a rich dependency";
    if (ok) {
        RichParser parser{*this, {}, {}};
        const char *cursor = owned.c_str();
        ok = rpmrichParse(&cursor, &reason, &RichParser::event, &parser) == RPMRC_OK;
        // Text after the closing parenthesis is no part of any dependency.
        while (ok && (*cursor == ' ' || *cursor == '\t'))
            ++cursor;
        if (ok && *cursor != '\0')
            problem = "text after the dependency";
        ok = ok && *cursor == '\0' && !m_vNodes.empty() && parser.m_vOpen.empty();
    }
    if (!ok) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cannot read rich dependency '%s' (%s)", owned.c_str(), reason ? reason : problem);
        m_vNodes.clear();
    }
    std::free(reason);
    return ok;
}

/*
 * Turns short text into packages, lists, dependencies and name sets, and turns results back into
 * strings for comparison. parseList() cuts the text into lines for parsePackage(), which cuts a
 * line into fields and passes dependency fields on to parseDeps() and parseDep(); split() does the
 * cutting and trimming at each level. An unknown field or operator throws std::invalid_argument,
 * and a missing name or version throws std::out_of_range from at(), so a mistyped case fails
 * instead of quietly testing something else.
 */
#pragma once

// A small text form for resolver cases, one package per line:
//
//   name evr [; arch ARCH] [; at LOCATION] [; group GROUP] [; prv DEP, DEP...] [; req DEP...]
//            [; obs DEP...] [; cnf DEP...] [; files PATH PATH...]
//
// A DEP that begins with "(" is a rich dependency and taken as it stands.
//
// where DEP is "name" or "name OP evr" with OP one of = < > <= >=. Example:
//   foo 1:2.0-3; group Base; prv libfoo = 2, foo = 1:2.0-3; req libc >= 2.31; obs oldfoo < 2.0

#include "package/Package.h"

#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace resolvercases {

// Removes spaces and tabs only. Text made of nothing else becomes empty, which split() uses to
// drop blank parts.
inline std::string trim(const std::string &text)
{
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Blank parts vanish, so doubled spaces and trailing separators do no harm: "foo 1.0; ; at a" cut
// at ';' gives "foo 1.0" and "at a". Empty text gives no parts, and through parseList() an empty
// list.
inline std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        part = trim(part);
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// The text must not be empty, since front() is called on it. parseDeps() meets this because
// split() passes on no empty part.
inline Dependency parseDep(const std::string &text)
{
    if (text.front() == '(')
        return Dependency(text);
    // The operator needs spaces around it: "foo >= 2" is three words, whereas "foo>=2" is one and
    // would become a plain name.
    std::vector<std::string> words = split(text, ' ');
    if (words.size() == 1)
        return Dependency(words[0]);
    int flags = 0;
    const std::string &op = words.at(1);
    if (op == "=")
        flags = SENSE_EQUAL;
    else if (op == "<")
        flags = SENSE_LESS;
    else if (op == ">")
        flags = SENSE_GREATER;
    else if (op == "<=")
        flags = SENSE_LESS | SENSE_EQUAL;
    else if (op == ">=")
        flags = SENSE_GREATER | SENSE_EQUAL;
    else
        throw std::invalid_argument("bad operator in '" + text + "'");
    return Dependency(words[0], EVR::parse(words.at(2)), flags);
}

inline DependencySet parseDeps(const std::string &text)
{
    DependencySet set;
    for (const std::string &entry : split(text, ','))
        set.insert(parseDep(entry));
    return set;
}

inline Package parsePackage(const std::string &line)
{
    std::vector<std::string> fields = split(line, ';');
    std::vector<std::string> head = split(fields.at(0), ' ');
    Package pkg;
    pkg.m_sName = head.at(0);
    pkg.m_evr = EVR::parse(head.at(1));
    // Fields may come in any order. A repeated dependency field replaces the earlier one, while
    // repeated "files" fields add up.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        std::size_t space = fields[i].find(' ');
        std::string key = fields[i].substr(0, space);
        // Without a space there is no value, and substr() called with npos would throw.
        std::string value = space == std::string::npos ? std::string() : trim(fields[i].substr(space));
        if (key == "arch")
            pkg.m_sArch = value;
        else if (key == "at")
            pkg.setLocation(value);
        else if (key == "group")
            pkg.m_sGroup = value;
        else if (key == "prv")
            pkg.m_provides = parseDeps(value);
        else if (key == "req")
            pkg.m_requires = parseDeps(value);
        else if (key == "obs")
            pkg.m_obsoletes = parseDeps(value);
        else if (key == "cnf")
            pkg.m_conflicts = parseDeps(value);
        else if (key == "files") {
            for (const std::string &path : split(value, ' '))
                pkg.m_vFiles.emplaceBack(path);
        } else
            throw std::invalid_argument("bad field in '" + line + "'");
    }
    return pkg;
}

inline std::unique_ptr<PackageList> parseList(const std::string &text)
{
    auto list = std::make_unique<PackageList>();
    for (const std::string &line : split(text, '\n'))
        list->insert(parsePackage(line));
    return list;
}

inline std::set<std::string> names(const std::string &text)
{
    std::vector<std::string> words = split(text, ' ');
    return std::set<std::string>(words.begin(), words.end());
}

// The update set as "label[@location] ..." in name order.
inline std::string describe(const UpdateSet &set)
{
    std::string out;
    for (const Package &pkg : set) {
        if (!out.empty())
            out += ' ';
        out += pkg.label();
        if (!pkg.location().empty())
            out += "@" + pkg.location();
    }
    return out;
}

inline std::string describe(const DependencySet &set)
{
    std::string out;
    for (const Dependency &dep : set) {
        if (!out.empty())
            out += ", ";
        out += dep.toString();
    }
    return out;
}

}  // namespace resolvercases

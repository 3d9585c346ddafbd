#pragma once

#include <string>

struct _xmlNode;

// What the configuration files (and the proxy file) may hold, checked element by element as a file is read: an
// element the updater does not know, an attribute it does not know or a word outside an
// attribute's set gives a WARNING with the file and the line. The file is read all the same
// (a newer file on an older updater must still work), but a typing error is no longer silent.
//
// The rules are one table in ConfigSchema.cpp, one row per element: its parent, its name and
// its attributes. A new setting is one new row, or one more attribute in a row.
//
// Checks one element of the file at path. Elements below an element the table does not know
// are not reported again; a section element (repository, log, product, user-agent) is known
// under any parent, since the reader finds sections at any depth.
void checkConfigElement(const _xmlNode *element, const std::string &path);

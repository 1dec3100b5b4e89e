// '@name@' substitution in the text of a buffer, as templates and pages carry their variables.
// No shared state and no locks: the caller owns the map and the buffer.
#pragma once

#include <map>
#include <string>

class Filebuf;

// Replaces "@name@" in buf by map[name] (names of at most 62 characters;
// unknown names are added with an empty value and insert nothing) and "@@"
// by '@'. An '@' without a closing one within 63 bytes takes those bytes as
// the name and drops itself and the 64 bytes after it. Values are inserted
// whole, however long.
void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf);

// What the files that parse heads (the header lines and framing, the request line, the status
// line) share among themselves; no other unit calls these. Pure functions of their arguments and
// the head they fill: no state, no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/header.h"

// Blanks as a head's grammar has them: space and horizontal tab.
bool is_blank(char c);
void lower_in_place(std::string& s, size_t from = 0);
// The first line of `text` without its line end (a line feed, after one carriage return), and
// where the next line starts.
std::string_view first_line(std::string_view text, size_t* next = nullptr);
// Records why a head is refused (the first reason found wins) and returns false.
bool refuse(HeaderRefusal* refusal, int status, std::string reason);
// A control byte in a line (NUL, a CR that ends no line, ...) is where peers disagree: one
// ends the line or the head there, the next reads on. Only HTAB belongs in a field.
bool has_control_byte(std::string_view line);
// Bytes up to and including the empty line that ends the head (all of `text` without one).
size_t head_end(std::string_view text);
// Keeps the head's own text, up to its empty line, in the record.
void set_raw(HEADER* h, std::string_view text);

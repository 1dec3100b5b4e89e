// The entries of an FTP directory listing: parsing the LIST text of Unix and DOS servers,
// sorting and filtering the entries for the listing page, the ls-style permission text, and the
// address text of the PORT and PASV commands. Pure functions of their arguments: no state, no
// lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One entry of a listing, in listing order.
struct DirEntry {
  bool directory = false;
  unsigned mode = 0;  // permission bits as mode_parse gives them
  std::string owner;
  std::string group;
  std::uint64_t size = 0;
  std::tm tm{};
  time_t when = 0;   // tm read as UTC, which is how servers list and how the page shows it
  std::string name;  // directories end in '/'
};
using DirList = std::vector<DirEntry>;

// What a listing is sorted by; the numbers are the FTP section's sortfield values.
enum class DirField : int { none = 0, name = 1, size = 2, date = 3 };

// Longest entry name kept; longer names are cut.
inline constexpr std::size_t kDirNameMax = 2559;

// The entries of a LIST answer. Empty lines and "total" lines are passed over; a line in neither
// the Unix long-listing form nor the DOS form is logged and skipped. `now` fixes the year of
// Unix dates that give a time instead of one.
DirList dir_list_parse(std::string_view listing, time_t now = time(nullptr));
// Appends an entry: its `when` from `tm`, and the '/' a directory's name ends in.
void dir_list_add(DirList& list, DirEntry entry);
// A stable sort: by name (case-insensitive), size or date; DirField::none leaves the order.
// By size, directories come before files ascending and after them descending.
void dir_list_sort(DirList& list, bool descending, DirField field);
// Keeps the entries whose name matches the pattern (case-insensitive). A pattern that does not
// compile leaves the list as it is; false then.
bool dir_list_filter(DirList& list, const std::string& pattern);

// Permission bits of an ls-style mode text ("drwxr-sr-t"); 0 for a text under 10 characters.
unsigned mode_parse(std::string_view text);
// The reverse: 10 characters, the first '-'.
std::string mode_create(unsigned mode);

// "h1,h2,h3,h4,p1,p2" of an IPv4 address and port, as the PORT command takes it.
std::string ftpport_create(const sockaddr_in& address);
// The reverse, strictly: exactly six decimal numbers 0..255 separated by commas and nothing
// else, and a port other than 0.
std::optional<sockaddr_in> ftpport_parse(std::string_view text);

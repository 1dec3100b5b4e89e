// The text journal of a disk store: one record per line, fields separated by one tab, from which
// the store's part of the index is rebuilt at start-up. Formatting and parsing are pure functions;
// the file operations take the store whose journal they touch and are called with the cache's
// mutex held (the store's journal fields are guarded by it).
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Store;

// One journal line.
struct JournalRecord {
  unsigned flags = 0;
  std::string key;
  size_t size = 0;
  time_t mtime = 0;
  time_t atime = 0;
  bool has_freshness = false;  // the line carried the four freshness parameters
  unsigned lm_minimum = 0;
  unsigned maximum_age = 0;
  unsigned heuristic_maximum_age = 0;
  unsigned lm_factor = 0;
  std::string md5 = "0";
};

// The longest record written; longer ones are not written (the object is then not journaled).
constexpr size_t JOURNAL_RECORD_MAX = 8192;
// Appends before a rewrite when the setting is 0.
constexpr unsigned JOURNAL_ENTRIES_DEFAULT = 128000;
// Least seconds between two rewrites of one store's journal (a forced rewrite ignores it).
constexpr time_t JOURNAL_REWRITE_SPACING = 30;

// The record as an appended line (line feed first) or as a rewritten line (line feed last);
// nothing when it would exceed JOURNAL_RECORD_MAX or its key holds a tab, line end or NUL (such
// a key could not be read back as written).
std::optional<std::string> journal_format(const JournalRecord& record, bool appended);
// One line without its line end. Nothing for a line that is not a record: fewer than 5 fields,
// a number that does not convert or overflows, an empty or over-long key, a size or time below
// zero, a checksum that is neither "0" nor 32 hexadecimal digits. `why` gets the reason.
std::optional<JournalRecord> journal_parse(std::string_view line, std::string* why = nullptr);

// "<dir>/journal" and "<dir>/journal.new".
std::string journal_path(const std::string& directory);
std::string journal_new_path(const std::string& directory);

// Appends one record to the store's journal, opening it when needed. False when it could not be
// written (logged).
bool journal_append(Store* store, const JournalRecord& record);
// Writes every record to "journal.new", flushes it to disk and renames it over the journal; the
// append descriptor is closed first. False (logged) when the new journal could not be made.
bool journal_rewrite(Store* store, const std::vector<JournalRecord>& records);
// Every record of the store's journal ("journal.new" when the journal is missing), oldest first.
// Lines that are not records are skipped and logged with their line number; false when neither
// file exists.
bool journal_load(const std::string& directory, std::vector<JournalRecord>* records);
// Flushes and closes the store's append descriptor.
void journal_close(Store* store);

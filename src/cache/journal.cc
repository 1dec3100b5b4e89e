/*
 * Keeps the store's journal, one tab-separated line per stored object: flags, key, size, mtime and
 * atime, then optionally the four freshness parameters and a checksum. journal_format and
 * journal_parse turn a JournalRecord into such a line and back. journal_append adds one line to
 * the journal through the store's `journal_fd`, which it opens in append mode on first use, and it
 * counts the appends. journal_rewrite writes every record to journal.new, syncs that file and
 * renames it over the journal, closing `journal_fd` so the next append reopens the new file.
 * journal_load reads the records back and skips lines that do not parse.
 */
#include "cache/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cache/store.h"
#include "core/log.h"

namespace {

// A journal line longer than any record written is not a record: reading stops taking bytes of
// it at this bound.
constexpr size_t kLineMax = JOURNAL_RECORD_MAX + 2;

// The whole text must read as a T: empty text fails, and so does trailing text, as in "12x",
// because `ptr` then stops short of `end`.
template <class T>
bool number_parse(std::string_view text, T* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// A checksum is either "0" or exactly 32 hex digits.
bool md5_text_valid(std::string_view text) {
  if (text == "0") return true;
  if (text.size() != 32) return false;
  for (char ch : text)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

bool key_writable(const std::string& key) {
  // The view has length 4 so that NUL is searched for too; tab separates fields and CR/LF end
  // lines, so a key holding any of them could not be read back as one record.
  return !key.empty() && key.find_first_of(std::string_view("\t\r\n\0", 4)) == std::string::npos;
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t k = write(fd, text.data() + done, text.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// An appended line starts with its newline instead of ending with one, so it begins on a line of
// its own even if the journal's last line was cut short; journal_load ignores the empty lines this
// can leave.
std::optional<std::string> journal_format(const JournalRecord& r, bool appended) {
  if (!key_writable(r.key) || !md5_text_valid(r.md5)) return std::nullopt;
  char head[128];
  char tail[160];
  // The key goes between the two buffers rather than through snprintf, so a long key is never
  // truncated; the length check below refuses the whole line instead.
  std::snprintf(head, sizeof head, "%u\t", r.flags);
  std::snprintf(tail, sizeof tail, "\t%zu\t%ld\t%ld\t%u\t%u\t%u\t%u\t%s", r.size,
                static_cast<long>(r.mtime), static_cast<long>(r.atime), r.lm_minimum, r.maximum_age,
                r.heuristic_maximum_age, r.lm_factor, r.md5.c_str());
  std::string line;
  line.reserve(r.key.size() + 200);
  if (appended) line += '\n';
  line.append(head).append(r.key).append(tail);
  if (!appended) line += '\n';
  if (line.size() > JOURNAL_RECORD_MAX) return std::nullopt;
  return line;
}

// Splits on every tab, so 5 to 8 fields give a basic record, 9 add the freshness parameters, and
// 10 or more add the checksum; any further fields are ignored. For example, "3\tk\t10\t0\t0" gives
// 5 fields, so `has_freshness` stays false.
std::optional<JournalRecord> journal_parse(std::string_view line, std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<JournalRecord> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // The length is checked before splitting, so no line longer than any record written is ever
  // split.
  if (line.size() > JOURNAL_RECORD_MAX) return refuse("line too long");
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 5) return refuse("fewer than 5 fields");
  JournalRecord r;
  long mtime = 0;
  long atime = 0;
  if (!number_parse(fields[0], &r.flags)) return refuse("flags not a number");
  r.key.assign(fields[1]);
  if (r.key.empty()) return refuse("empty key");
  if (r.key.find('\0') != std::string::npos || r.key.find('\r') != std::string::npos)
    return refuse("control byte in key");
  if (!number_parse(fields[2], &r.size)) return refuse("size not a number");
  // The times are read as signed longs so that a negative value is refused instead of wrapping
  // around.
  if (!number_parse(fields[3], &mtime) || mtime < 0) return refuse("mtime not a time");
  if (!number_parse(fields[4], &atime) || atime < 0) return refuse("atime not a time");
  r.mtime = mtime;
  r.atime = atime;
  if (fields.size() >= 9) {
    if (!number_parse(fields[5], &r.lm_minimum) || !number_parse(fields[6], &r.maximum_age) ||
        !number_parse(fields[7], &r.heuristic_maximum_age) ||
        !number_parse(fields[8], &r.lm_factor))
      return refuse("freshness parameter not a number");
    r.has_freshness = true;
  }
  if (fields.size() >= 10) {
    if (!md5_text_valid(fields[9])) return refuse("checksum malformed");
    r.md5.assign(fields[9]);
  }
  return r;
}

std::string journal_path(const std::string& directory) {
  return directory + "/journal";
}

std::string journal_new_path(const std::string& directory) {
  return directory + "/journal.new";
}

bool journal_append(Store* store, const JournalRecord& record) {
  std::optional<std::string> line = journal_format(record, true);
  // The log gives only the key's length, because a key that failed formatting may hold control
  // bytes.
  if (!line) {
    putlog(LOG_WARNING | LOG_CACHE, "store: %s: record of %zu-byte key not journaled",
           store->directory.c_str(), record.key.size());
    return false;
  }
  const std::string path = journal_path(store->directory);
  if (store->journal_fd < 0) {
    store->journal_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (store->journal_fd < 0) {
      int err = errno;
      putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
             "journal_add", err, std::strerror(err), path.c_str());
      return false;
    }
    putlog(LOG_CACHE, "opened new %s", path.c_str());
  }
  if (!write_all(store->journal_fd, *line)) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
           "journal_add", err, std::strerror(err), store->journal_fd, path.c_str());
    return false;
  }
  // Counts the lines added since the last rewrite; journal_rewrite resets it.
  ++store->journal_appends;
  return true;
}

void journal_close(Store* store) {
  if (store->journal_fd < 0) return;
  // Setting -1 afterwards marks the journal closed, so the next journal_append opens the file
  // again.
  fdatasync(store->journal_fd);
  close(store->journal_fd);
  store->journal_fd = -1;
}

bool journal_rewrite(Store* store, const std::vector<JournalRecord>& records) {
  const std::string fresh = journal_new_path(store->directory);
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
    return false;
  }
  putlog(LOG_CACHE, "writing new journal for %s", store->directory.c_str());
  std::string text;
  bool ok = true;
  for (const JournalRecord& r : records) {
    // Records that cannot be formatted are dropped from the new journal; text is flushed at every
    // 64 KiB.
    if (std::optional<std::string> line = journal_format(r, false)) text += *line;
    if (text.size() >= 65536) {
      // `ok &&` stops any further write after the first failure.
      ok = ok && write_all(fd, text);
      text.clear();
    }
  }
  ok = ok && write_all(fd, text);
  if (!ok || fsync(fd) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal",
           fresh.c_str(), err, std::strerror(err));
    close(fd);
    // On failure the partial journal.new is removed and the old journal stays as it was.
    unlink(fresh.c_str());
    return false;
  }
  close(fd);
  // Closed before the rename, so later appends reopen the path and reach the new file, not the
  // replaced one.
  journal_close(store);
  // rename() replaces the journal in one step: a crash leaves either the old or the new one.
  if (rename(fresh.c_str(), journal_path(store->directory).c_str()) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed", fresh.c_str(),
           err, std::strerror(err));
    return false;
  }
  store->journal_appends = 0;
  store->journal_time = time(nullptr);
  return true;
}

// Falls back to journal.new when the journal cannot be opened; returns false only when neither
// file opens.
bool journal_load(const std::string& directory, std::vector<JournalRecord>* records) {
  std::string path = journal_path(directory);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    path = journal_new_path(directory);
    in.open(path, std::ios::binary);
    if (!in) return false;
  }
  putlog(LOG_CACHE, "reading journal: %s", path.c_str());
  std::string line;
  unsigned number = 0;
  unsigned skipped = 0;
  char ch;
  bool overlong = false;
  auto finish_line = [&]() {
    ++number;
    // A trailing CR is dropped. Empty lines are still numbered but are not counted as skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() && !overlong) return;
    std::string why = "line too long";
    std::optional<JournalRecord> record = overlong ? std::nullopt : journal_parse(line, &why);
    if (record) {
      records->push_back(std::move(*record));
    } else {
      ++skipped;
      putlog(LOG_WARNING | LOG_CACHE, "journal %s: line %u skipped: %s", path.c_str(), number,
             why.c_str());
    }
    line.clear();
    overlong = false;
  };
  while (in.get(ch)) {
    if (ch == '\n') {
      finish_line();
      continue;
    }
    if (line.size() < kLineMax) {
      line += ch;
    } else {
      // Bytes beyond kLineMax are dropped; the line is then reported as too long without being
      // parsed.
      overlong = true;
    }
  }
  // A last line without a newline is still read.
  if (!line.empty() || overlong) finish_line();
  if (skipped > 0)
    putlog(LOG_WARNING | LOG_CACHE, "journal %s: %u lines skipped", path.c_str(), skipped);
  return true;
}

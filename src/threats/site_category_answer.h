// The site categories and the reading of the category service's answers: the fixed table of
// category names and their score slots, and the decoding of an MX answer into scores. Pure
// functions over the bytes they are given; no shared state and no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int SITE_SCORE_SLOTS = 32;  // 31 categories and one slot of none
using SiteScores = std::array<int, SITE_SCORE_SLOTS>;

struct SiteCategory {
  const char* name;   // as the service names it (exact case)
  const char* label;  // as the test page shows it
};
// Slots 0 to 30; slot 31 has no category.
extern const std::array<SiteCategory, SITE_SCORE_SLOTS - 1> kSiteCategories;

// The slot of a category name (exact case), -1 for a name that is none.
int site_category_slot(std::string_view name);

// Reads a DNS answer message of `length` bytes: every MX record (answer, authority and
// additional sections alike) whose exchange name is a category sets that category's score to
// its preference. Returns the number of such records, 0 for a message that holds none or that
// ends early; slots without a record keep their value. Never reads outside the message.
int mx_answer_scores(const uint8_t* message, size_t length, SiteScores& scores);

// Asks the system's resolver for the MX records of `name`: the answer's size (at most `size`
// bytes are kept), <= 0 when the query failed. Each call has a resolver state of its own, so
// workers may ask at once; its wait is bounded by the resolver's time-out and a few tries.
int mx_query(const std::string& name, uint8_t* answer, int size);

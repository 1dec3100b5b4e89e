#include "http/interface_pages.h"

#include <utility>

namespace {

std::vector<InterfacePage>& table() {
  static std::vector<InterfacePage> pages;
  return pages;
}

}  // namespace

bool interface_page_add(InterfacePage page) {
  if (page.handler == nullptr || page.name.empty() || page.name.front() != '/') return false;
  table().push_back(std::move(page));
  return true;
}

const std::vector<InterfacePage>& interface_pages() {
  return table();
}

void interface_pages_clear() {
  table().clear();
}

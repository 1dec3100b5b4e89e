// What choosing a parent by CARP costs: the hashes of one URL against the members and the
// proxy's own name, and the choice among them, timed over many URLs. Linked with the build's
// library by bench/parent_bench.sh; prints nanoseconds per choice.
#include <chrono>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "upstream/forward_section.h"

namespace {

unsigned pick_first(unsigned) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 4;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000000;
  std::list<Forward> rules;
  for (int i = 0; i < members; ++i) {
    Forward f;
    f.enabled = true;
    f.host = "parent" + std::to_string(i) + ".example.org";
    rules.push_back(f);
  }
  std::vector<std::string> urls;
  for (int i = 0; i < 1024; ++i)
    urls.push_back("http://www.site" + std::to_string(i % 37) + ".example/path/to/object-" +
                   std::to_string(i) + ".html?query=" + std::to_string(i * 7));
  std::vector<ProxyCandidate> candidates;
  unsigned long sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    const std::string& url = urls[static_cast<size_t>(r) & 1023];
    candidates.clear();
    for (const Forward& f : rules) candidates.push_back(ProxyCandidate{.rule = &f});
    carp_priorities(candidates, url, 0);
    sink += static_cast<unsigned long>(
        candidate_choose(candidates, true, carp_hash(url, "proxy.example.org"), pick_first) + 1);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("CARP choice among %d members and the proxy itself: %.1f ns per choice (%lu)\n",
              members, ns / rounds, sink % 2);
  return 0;
}

// The engine is built once and then only read: validation, hashing and the catalog
// answer run from many worker threads at once (run under ThreadSanitizer as well).
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"

namespace qzv::builder {
namespace {

TEST(Threads, ConcurrentValidationHashAndCatalog) {
  const json rights = {{"tv", true}, {"cboe", false}, {"calendar", false}};
  std::vector<std::string> hashes(8), catalogs(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        json s = example_strategy(i % 2 ? "complex" : "simple", t % 2 ? "codex" : "ollama");
        Validated v = validate_strategy(s, rights);
        if (i % 2) hashes[t] = graph_hash(v.strategy);
        catalogs[t] = catalog_payload(rights, json::array(), json::array(), nullptr, nullptr, 5)["nodes"].dump();
      }
    });
  for (auto& th : threads) th.join();
  for (size_t t = 1; t < 8; ++t) {
    EXPECT_EQ(catalogs[t], catalogs[0]);
    EXPECT_EQ(hashes[t], hashes[t % 2]);
  }
  EXPECT_NE(hashes[0], hashes[1]);  // the provider is part of the logic
}

}  // namespace
}  // namespace qzv::builder

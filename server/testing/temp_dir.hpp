#pragma once
// A unique folder under the system's temporary folder, removed with the object.
// Tests never write into the checkout.
#include <filesystem>
#include <string>

namespace qzv::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "qzv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file (creating its folder), for fixtures.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace qzv::testing

#pragma once
// What the Windows-only cases share: a temporary folder (optionally with a name
// outside the ANSI code page), whether a process still runs, and the UTF-16 and
// UTF-8 forms of a text.
#include <filesystem>
#include <string>

namespace qzv::wintest {

namespace fs = std::filesystem;

class TempDir {
 public:
  // tag may hold any UTF-8 text: the folder's name holds it as written.
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& utf8_name) const;

 private:
  fs::path path_;
};

std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& text);
fs::path u8(const std::string& utf8);

// The whole file, read through the UTF-16 name; empty when it cannot be read.
std::string slurp(const fs::path& file);

// Whether a process of that id has ended, waiting up to wait_ms for its end.
bool process_ended(unsigned long pid, unsigned wait_ms);

// Whether this program runs under Wine (its ntdll names its version): the few
// cases where Wine does not do what Windows documents say so and skip.
bool running_under_wine();

}  // namespace qzv::wintest

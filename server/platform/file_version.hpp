#pragma once
// File version information of a Windows executable: the "major.minor" of its
// version resource. The bridge add-on carries its protocol version there, so the
// setup dialog can show which version is installed and which one ships. Off
// Windows there is no version service and every answer is empty.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qzv::file_version {

namespace fs = std::filesystem;

// Where the version block comes from: the platform's version service, or a fake.
class VersionSource {
 public:
  virtual ~VersionSource() = default;
  // The bytes of the fixed file information (VS_FIXEDFILEINFO) of the file's
  // version block root, nullopt when the file has no block (size 0), the block
  // cannot be read or has no root entry.
  virtual std::optional<std::string> fixed_info(const fs::path& file) = 0;
};

// Size of the fixed file information record.
inline constexpr size_t FIXED_INFO_SIZE = 52;

// "major.minor" from the record's dwFileVersionMS (high and low 16 bits); empty
// when the record is shorter than FIXED_INFO_SIZE.
std::string version_of_fixed_info(std::string_view record);

// The version of a file through the source in use; empty on any failure.
std::string file_version(const fs::path& file);

// The source in use (the platform's); tests may swap it, nullptr restores it.
void set_source(std::shared_ptr<VersionSource> source);

}  // namespace qzv::file_version

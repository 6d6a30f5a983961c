#pragma once
// Environment, known folders and the registry: the small layer in place of the
// Windows services the station calls. Off Windows the registry reads and writes
// nothing; tests install a fake.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qzv::env {

namespace fs = std::filesystem;

// The value of an environment variable, nullopt when unset.
std::optional<std::string> get(const char* name);
// Set and not only blanks.
std::optional<std::string> get_nonblank(const char* name);

// The folder of the running executable.
fs::path executable_dir();
// The user's desktop folder: on Windows the shell's known folder, which follows
// a desktop moved by a cloud folder or by group policy; without it (and off
// Windows) "Desktop" under the home folder.
fs::path desktop_dir();
// The user's home folder (USERPROFILE, then HOME).
fs::path home_dir();
// This computer's host name.
std::string host_name();
// The 48-bit hardware address of a network adapter: the first by adapter name
// that is not a loopback and not all zeros; nullopt when there is none.
std::optional<uint64_t> adapter_address();

enum class Hive { current_user, local_machine };
enum class View { native, wow64_32, wow64_64 };

class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::optional<std::string> read_string(Hive hive, const std::string& key,
                                                 const std::string& value,
                                                 View view = View::native) = 0;
  virtual bool write_string(Hive hive, const std::string& key, const std::string& value,
                            const std::string& data) = 0;
};

// The registry in use: off Windows one that holds nothing; tests may swap it.
Registry& registry();
void set_registry(std::shared_ptr<Registry> r);  // nullptr restores the platform's

}  // namespace qzv::env

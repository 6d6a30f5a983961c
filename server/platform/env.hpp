#pragma once
// Environment, known folders and the registry: the small layer in place of the
// Windows services the station calls. Off Windows the registry reads and writes
// nothing; tests install a fake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// Tests stand in for the user's desktop folder (on Windows the shell's known
// folder, which a test cannot move without moving the user's own); nullopt
// restores the system's.
void set_desktop_dir(std::optional<fs::path> dir);
// The user's home folder (USERPROFILE, then HOME).
fs::path home_dir();
// This computer's host name.
std::string host_name();
// The 48-bit hardware address of a network adapter: the first by adapter name
// that is not a loopback and not all zeros; nullopt when there is none.
std::optional<uint64_t> adapter_address();
// Tests stand in for the adapters (a machine with loopback only answers
// nullopt); an empty function restores the system's.
void set_adapter_lookup(std::function<std::optional<uint64_t>()> lookup);

// Where the operating system keeps its machine identifier (systemd, then D-Bus).
inline std::vector<fs::path> MACHINE_ID_FILES() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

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

// The registry in use; tests may swap it. Off Windows a stand-in that stores
// nothing and answers one value: the machine identifier (MachineGuid under
// SOFTWARE\Microsoft\Cryptography of the local machine) from the operating
// system's own stable identifier, the first readable of the files given.
Registry& registry();
void set_registry(std::shared_ptr<Registry> r);  // nullptr restores the platform's
std::shared_ptr<Registry> stand_in_registry(std::vector<fs::path> machine_id_files = MACHINE_ID_FILES());

}  // namespace qzv::env

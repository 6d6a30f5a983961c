#pragma once
// Names of the station's own threads, as the system's tools (top, a debugger, a
// crash report) show them. Linux keeps 15 bytes of a name; a longer one is cut
// there. A name that cannot be set is no error: the thread runs on unnamed.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qzv::thread {

// The bytes of a thread name that Linux keeps.
inline constexpr size_t OS_NAME_MAX = 15;

// Names the calling thread.
void name_this_thread(std::string_view name);
// Names another thread from its creator, so that the name is in place as soon as
// the thread exists.
void name_thread(std::thread& t, std::string_view name);

// The calling thread's name as the system keeps it ("" when it has none).
std::string this_thread_name();
// The names of this process's threads as the system's tools list them (an
// unnamed thread gives ""), in no particular order.
std::vector<std::string> process_thread_names();

}  // namespace qzv::thread

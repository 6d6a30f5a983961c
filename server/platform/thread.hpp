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

// A value of each thread's own (nullptr until the thread sets one), handed to
// the cleanup when that thread ends. For per-thread state with something to free:
// a thread_local object with a destructor is unsafe in the Windows build, whose
// runtime (MinGW-w64's emulated TLS) may free the object's storage before its
// destructor runs, so that the destructor reads freed memory at every thread's
// end. The slot keeps only the pointer, and the cleanup gets it as an argument.
// A slot lives as long as the process (keep it in a function-local static): its
// destruction frees nothing.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*cleanup)(void*));
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  void* get() const;
  void set(void* value) const;

 private:
  unsigned long key_ = 0;
};

// The calling thread's name as the system keeps it ("" when it has none).
std::string this_thread_name();
// The names of this process's threads as the system's tools list them (an
// unnamed thread gives ""), in no particular order.
std::vector<std::string> process_thread_names();

}  // namespace qzv::thread

#pragma once
// A SQLite VFS for fault tests: it wraps the system's own VFS ("unix", on
// Windows "win32") and passes every call through, except that
// - xWrite, xSync or xTruncate can fail from the N-th call on (for a number of
//   calls or for good) with a chosen code (SQLITE_IOERR_WRITE, SQLITE_FULL, ...);
// - a power cut drops, per file, every byte written since that file's last xSync
//   (overwritten bytes come back, bytes past the synced size go), and from then on
//   every write, sync, truncate and delete fails until clear(), so that the test
//   can close its connections and reopen as after a restart;
// - each write can be slowed down, and watched, for tests that kill a process in
//   the middle of a transaction.
// Registered under its own name (never as the default VFS) for the object's life.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qzv::testing {

class FaultVfs {
 public:
  enum class Op { write, sync, truncate };

  explicit FaultVfs(std::string name = "qzv-fault");
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  const std::string& name() const { return name_; }

  // Calls of `op` counted from now: call number n and later fail with `code`, for
  // `times` calls (negative: for good). Replaces an earlier arming of the same op.
  void fail_from(Op op, int n, int code = SQLITE_IOERR_WRITE, int times = -1);
  // A power cut at the n-th call of `op` from now (that call fails and does nothing).
  void cut_at(Op op, int n);
  // A power cut now.
  void power_cut();
  // Disarms every fault and lifts a power cut; what was dropped stays dropped.
  void clear();
  bool cut() const;

  // Calls of `op` since the object was made (failed ones included).
  int64_t calls(Op op) const;
  // Each xWrite sleeps this long first; the hook (when set) is called before it.
  void set_write_delay(std::chrono::milliseconds d) { write_delay_ms_ = d.count(); }
  void on_write(std::function<void(const std::string& path)> hook);

 // The wrapper of one open file (internal to fault_vfs.cpp).
  struct File;

 private:
  struct Arm {
    int64_t first = -1;  // the call number (in counts_) from which it fires; -1: off
    int64_t times = -1;
    int code = SQLITE_IOERR_WRITE;
    bool cut = false;
  };
  // What a file looked like at its last sync: its size and the bytes overwritten since.
  struct Undo {
    int64_t synced_size = -1;  // -1: not known yet (taken at the first change)
    std::vector<std::pair<int64_t, std::string>> overwritten;
  };

  // Counts the call; answers SQLITE_OK to go on, or the code to fail with.
  int enter(Op op);
  void cut_locked();
  void before_change(const std::string& path, sqlite3_file* real, int64_t off, int64_t len);
  void synced(const std::string& path, sqlite3_file* real);

  static int x_open(sqlite3_vfs*, const char*, sqlite3_file*, int, int*);
  static int x_delete(sqlite3_vfs*, const char*, int);
  static int x_access(sqlite3_vfs*, const char*, int, int*);
  static int x_full_pathname(sqlite3_vfs*, const char*, int, char*);
  static void* x_dl_open(sqlite3_vfs*, const char*);
  static void x_dl_error(sqlite3_vfs*, int, char*);
  static void (*x_dl_sym(sqlite3_vfs*, void*, const char*))(void);
  static void x_dl_close(sqlite3_vfs*, void*);
  static int x_randomness(sqlite3_vfs*, int, char*);
  static int x_sleep(sqlite3_vfs*, int);
  static int x_current_time(sqlite3_vfs*, double*);
  static int x_get_last_error(sqlite3_vfs*, int, char*);
  static int x_current_time_int64(sqlite3_vfs*, sqlite3_int64*);

  static int f_close(sqlite3_file*);
  static int f_read(sqlite3_file*, void*, int, sqlite3_int64);
  static int f_write(sqlite3_file*, const void*, int, sqlite3_int64);
  static int f_truncate(sqlite3_file*, sqlite3_int64);
  static int f_sync(sqlite3_file*, int);
  static int f_file_size(sqlite3_file*, sqlite3_int64*);
  static int f_lock(sqlite3_file*, int);
  static int f_unlock(sqlite3_file*, int);
  static int f_check_reserved_lock(sqlite3_file*, int*);
  static int f_file_control(sqlite3_file*, int, void*);
  static int f_sector_size(sqlite3_file*);
  static int f_device_characteristics(sqlite3_file*);
  static int f_shm_map(sqlite3_file*, int, int, int, void volatile**);
  static int f_shm_lock(sqlite3_file*, int, int, int);
  static void f_shm_barrier(sqlite3_file*);
  static int f_shm_unmap(sqlite3_file*, int);
  static int f_fetch(sqlite3_file*, sqlite3_int64, int, void**);
  static int f_unfetch(sqlite3_file*, sqlite3_int64, void*);

  std::string name_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  sqlite3_io_methods methods_{};

  mutable std::mutex mu_;
  std::map<Op, int64_t> counts_;
  std::map<Op, Arm> arms_;
  bool cut_ = false;
  std::map<std::string, Undo> undo_;          // by file path
  std::map<std::string, int> open_handles_;   // files open now, by path
  std::atomic<int64_t> write_delay_ms_{0};
  std::function<void(const std::string&)> write_hook_;
};

}  // namespace qzv::testing

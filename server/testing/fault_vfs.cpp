#include "testing/fault_vfs.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

namespace qzv::testing {

namespace fs = std::filesystem;

struct FaultVfs::File {
  sqlite3_file base;  // first: SQLite sees a FaultVfs::File as a sqlite3_file
  FaultVfs* owner;
  std::string path;   // empty for SQLite's nameless temporary files
  sqlite3_file* real;
};

namespace {

constexpr size_t ALIGN = alignof(std::max_align_t);

// The system's own VFS, the one the store opens its files with.
#ifdef _WIN32
constexpr const char* REAL_VFS = "win32";
#else
constexpr const char* REAL_VFS = "unix";
#endif

FaultVfs* owner_of(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }

int code_after_cut(FaultVfs::Op op) {
  switch (op) {
    case FaultVfs::Op::write:
      return SQLITE_IOERR_WRITE;
    case FaultVfs::Op::sync:
      return SQLITE_IOERR_FSYNC;
    case FaultVfs::Op::truncate:
      return SQLITE_IOERR_TRUNCATE;
  }
  return SQLITE_IOERR;
}

}  // namespace

namespace {
// The real file's block follows the wrapper, aligned.
size_t wrapper_size() { return (sizeof(FaultVfs::File) + ALIGN - 1) / ALIGN * ALIGN; }
}  // namespace

FaultVfs::FaultVfs(std::string name) : name_(std::move(name)) {
  real_ = sqlite3_vfs_find(REAL_VFS);
  if (!real_) throw std::runtime_error(std::string("the ") + REAL_VFS + " SQLite VFS is missing");
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(wrapper_size()) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = x_open;
  vfs_.xDelete = x_delete;
  vfs_.xAccess = x_access;
  vfs_.xFullPathname = x_full_pathname;
  vfs_.xDlOpen = x_dl_open;
  vfs_.xDlError = x_dl_error;
  vfs_.xDlSym = x_dl_sym;
  vfs_.xDlClose = x_dl_close;
  vfs_.xRandomness = x_randomness;
  vfs_.xSleep = x_sleep;
  vfs_.xCurrentTime = x_current_time;
  vfs_.xGetLastError = x_get_last_error;
  vfs_.xCurrentTimeInt64 = x_current_time_int64;

  methods_.iVersion = 3;
  methods_.xClose = f_close;
  methods_.xRead = f_read;
  methods_.xWrite = f_write;
  methods_.xTruncate = f_truncate;
  methods_.xSync = f_sync;
  methods_.xFileSize = f_file_size;
  methods_.xLock = f_lock;
  methods_.xUnlock = f_unlock;
  methods_.xCheckReservedLock = f_check_reserved_lock;
  methods_.xFileControl = f_file_control;
  methods_.xSectorSize = f_sector_size;
  methods_.xDeviceCharacteristics = f_device_characteristics;
  methods_.xShmMap = f_shm_map;
  methods_.xShmLock = f_shm_lock;
  methods_.xShmBarrier = f_shm_barrier;
  methods_.xShmUnmap = f_shm_unmap;
  methods_.xFetch = f_fetch;
  methods_.xUnfetch = f_unfetch;

  if (sqlite3_vfs_register(&vfs_, /*makeDflt=*/0) != SQLITE_OK)
    throw std::runtime_error("cannot register the SQLite VFS " + name_);
}

FaultVfs::~FaultVfs() { sqlite3_vfs_unregister(&vfs_); }

void FaultVfs::fail_from(Op op, int n, int code, int times) {
  std::lock_guard lock(mu_);
  arms_[op] = Arm{counts_[op] + n, times, code, false};
}

void FaultVfs::cut_at(Op op, int n) {
  std::lock_guard lock(mu_);
  arms_[op] = Arm{counts_[op] + n, 1, SQLITE_IOERR, true};
}

void FaultVfs::power_cut() {
  std::lock_guard lock(mu_);
  cut_locked();
}

void FaultVfs::clear() {
  std::lock_guard lock(mu_);
  arms_.clear();
  cut_ = false;
}

bool FaultVfs::cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

int64_t FaultVfs::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

void FaultVfs::on_write(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  write_hook_ = std::move(hook);
}

int FaultVfs::enter(Op op) {
  std::lock_guard lock(mu_);
  const int64_t n = ++counts_[op];
  if (cut_) return code_after_cut(op);
  auto it = arms_.find(op);
  if (it == arms_.end()) return SQLITE_OK;
  const Arm& arm = it->second;
  if (arm.first < 0 || n < arm.first) return SQLITE_OK;
  if (arm.times >= 0 && n >= arm.first + arm.times) return SQLITE_OK;
  if (arm.cut) {
    cut_locked();
    return code_after_cut(op);
  }
  return arm.code;
}

// Puts every file back as it was at its last sync: the overwritten bytes in reverse
// order, then the synced size. The files are touched by path, beside any handle.
void FaultVfs::cut_locked() {
  cut_ = true;
  for (auto& [path, undo] : undo_) {
    std::error_code ec;
    if (undo.synced_size < 0 || !fs::exists(path, ec)) continue;
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      for (auto it = undo.overwritten.rbegin(); it != undo.overwritten.rend(); ++it) {
        f.seekp(it->first);
        f.write(it->second.data(), static_cast<std::streamsize>(it->second.size()));
      }
    }
    fs::resize_file(path, static_cast<uintmax_t>(undo.synced_size), ec);
    undo = Undo{};
  }
}

void FaultVfs::before_change(const std::string& path, sqlite3_file* real, int64_t off, int64_t len) {
  if (path.empty()) return;
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return;
  std::lock_guard lock(mu_);
  Undo& undo = undo_[path];
  if (undo.synced_size < 0) undo.synced_size = size;
  const int64_t end = std::min<int64_t>(off + len, size);
  if (end <= off) return;
  std::string old(static_cast<size_t>(end - off), '\0');
  if (real->pMethods->xRead(real, old.data(), static_cast<int>(old.size()), off) != SQLITE_OK) return;
  undo.overwritten.emplace_back(off, std::move(old));
}

void FaultVfs::synced(const std::string& path, sqlite3_file* real) {
  if (path.empty()) return;
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return;
  std::lock_guard lock(mu_);
  Undo& undo = undo_[path];
  undo.synced_size = size;
  undo.overwritten.clear();
}

// ---------------------------------------------------------------------------
// The VFS

int FaultVfs::x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  FaultVfs* self = owner_of(vfs);
  auto* f = new (file) File{};
  f->owner = self;
  f->path = name ? name : "";
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + wrapper_size());
  const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~File();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->base.pMethods = &self->methods_;
  return SQLITE_OK;
}

int FaultVfs::x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  FaultVfs* self = owner_of(vfs);
  {
    std::lock_guard lock(self->mu_);
    if (self->cut_) return SQLITE_IOERR_DELETE;
    if (name) self->undo_.erase(name);
  }
  return self->real_->xDelete(self->real_, name, sync_dir);
}

int FaultVfs::x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return owner_of(vfs)->real_->xAccess(owner_of(vfs)->real_, name, flags, out);
}
int FaultVfs::x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return owner_of(vfs)->real_->xFullPathname(owner_of(vfs)->real_, name, n, out);
}
void* FaultVfs::x_dl_open(sqlite3_vfs* vfs, const char* name) {
  return owner_of(vfs)->real_->xDlOpen(owner_of(vfs)->real_, name);
}
void FaultVfs::x_dl_error(sqlite3_vfs* vfs, int n, char* msg) {
  owner_of(vfs)->real_->xDlError(owner_of(vfs)->real_, n, msg);
}
void (*FaultVfs::x_dl_sym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return owner_of(vfs)->real_->xDlSym(owner_of(vfs)->real_, h, sym);
}
void FaultVfs::x_dl_close(sqlite3_vfs* vfs, void* h) { owner_of(vfs)->real_->xDlClose(owner_of(vfs)->real_, h); }
int FaultVfs::x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return owner_of(vfs)->real_->xRandomness(owner_of(vfs)->real_, n, out);
}
int FaultVfs::x_sleep(sqlite3_vfs* vfs, int us) { return owner_of(vfs)->real_->xSleep(owner_of(vfs)->real_, us); }
int FaultVfs::x_current_time(sqlite3_vfs* vfs, double* out) {
  return owner_of(vfs)->real_->xCurrentTime(owner_of(vfs)->real_, out);
}
int FaultVfs::x_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* r = owner_of(vfs)->real_;
  return r->xGetLastError ? r->xGetLastError(r, n, out) : 0;
}
int FaultVfs::x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* r = owner_of(vfs)->real_;
  if (r->iVersion >= 2 && r->xCurrentTimeInt64) return r->xCurrentTimeInt64(r, out);
  double days = 0;
  const int rc = r->xCurrentTime(r, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// ---------------------------------------------------------------------------
// The files

namespace {
FaultVfs::File* as_file(sqlite3_file* f) { return reinterpret_cast<FaultVfs::File*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return as_file(f)->real; }
}  // namespace

int FaultVfs::f_close(sqlite3_file* file) {
  File* f = as_file(file);
  const int rc = f->real->pMethods->xClose(f->real);
  f->~File();
  return rc;
}

int FaultVfs::f_read(sqlite3_file* file, void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xRead(r, buf, n, off);
}

int FaultVfs::f_write(sqlite3_file* file, const void* buf, int n, sqlite3_int64 off) {
  File* f = as_file(file);
  FaultVfs* self = f->owner;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(self->mu_);
    hook = self->write_hook_;
  }
  if (hook) hook(f->path);
  if (const int64_t ms = self->write_delay_ms_.load(); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (const int rc = self->enter(Op::write); rc != SQLITE_OK) return rc;
  self->before_change(f->path, f->real, off, n);
  return f->real->pMethods->xWrite(f->real, buf, n, off);
}

int FaultVfs::f_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (const int rc = f->owner->enter(Op::truncate); rc != SQLITE_OK) return rc;
  sqlite3_int64 now = 0;
  if (f->real->pMethods->xFileSize(f->real, &now) == SQLITE_OK && now > size)
    f->owner->before_change(f->path, f->real, size, now - size);
  return f->real->pMethods->xTruncate(f->real, size);
}

int FaultVfs::f_sync(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (const int rc = f->owner->enter(Op::sync); rc != SQLITE_OK) return rc;
  const int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK) f->owner->synced(f->path, f->real);
  return rc;
}

int FaultVfs::f_file_size(sqlite3_file* file, sqlite3_int64* out) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xFileSize(r, out);
}
int FaultVfs::f_lock(sqlite3_file* file, int level) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xLock(r, level);
}
int FaultVfs::f_unlock(sqlite3_file* file, int level) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xUnlock(r, level);
}
int FaultVfs::f_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xCheckReservedLock(r, out);
}
int FaultVfs::f_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xFileControl(r, op, arg);
}
int FaultVfs::f_sector_size(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xSectorSize(r);
}
int FaultVfs::f_device_characteristics(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  return r->pMethods->xDeviceCharacteristics(r);
}
int FaultVfs::f_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int FaultVfs::f_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void FaultVfs::f_shm_barrier(sqlite3_file* file) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier) r->pMethods->xShmBarrier(r);
}
int FaultVfs::f_shm_unmap(sqlite3_file* file, int del) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 2 || !r->pMethods->xShmUnmap) return SQLITE_OK;
  return r->pMethods->xShmUnmap(r, del);
}
int FaultVfs::f_fetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 3 || !r->pMethods->xFetch) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return r->pMethods->xFetch(r, off, n, out);
}
int FaultVfs::f_unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  sqlite3_file* r = real_of(file);
  if (r->pMethods->iVersion < 3 || !r->pMethods->xUnfetch) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, off, p);
}

}  // namespace qzv::testing
